// Provisional: registration routines and checkers of other areas that the
// start-up calls but that are not on main yet (owners: objprims for
// initDebugPrims, initSubscriptPrims and initEnumerationPrims; spacesB for
// initResourcePrims, initOldSpacePrims and oldSpaceHasNoLeaks; objmodel for
// objectMemoryOk and initEvaluationPrimitives).  Declared weak: the start-up
// calls each only when it is linked in.  Remove each as its owner delivers.
#pragma once

[[gnu::weak]] void initDebugPrims();
[[gnu::weak]] void initSubscriptPrims();
[[gnu::weak]] void initEnumerationPrims();
[[gnu::weak]] void initResourcePrims();
[[gnu::weak]] void initOldSpacePrims();
[[gnu::weak]] void initEvaluationPrimitives();
[[gnu::weak]] bool objectMemoryOk(bool fullSearch);
[[gnu::weak]] bool oldSpaceHasNoLeaks();
