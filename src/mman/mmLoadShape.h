// The shape of every loaded object against its class, checked once at load.
// Translated code reads an object's named fields by the offsets its class
// gives, and the primitives of a class read or write its instances' bodies
// as the class's format says (oops or bytes): an object whose class word was
// damaged into another valid class would have its bytes read as oops, or its
// fields read past its body.
#pragma once

// Answers true when every object of new, old and perm space has a class
// whose format can be read (a pointer object of at least three slots with a
// SmallInteger format), and agrees with that format: pointers or bytes as
// the format says, a pointer body of exactly its named fields (at least
// those when the class is indexable), and weak or ephemeron flags only on
// pointer objects of a weak or an ephemeron class.  Hybrid contexts are read
// as instances of the registry's context classes.  Runs after relocation
// and the registry's binding.
bool loadedShapesOk();
