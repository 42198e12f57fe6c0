"""The engine's layers from the ground up: one map for the include graph and
the call check (includeGraph.py) and the include check (checkIncludes.py).

A unit is a source file with its header ("mman/mmAlloc").  Its layer is its
directory's, except for the units named here:
- the ground: the types, the flavour and option switches, the settings
  start-up fills, the arena and its memory mapping, and the ground services
  every floor calls (the error report, the assertion report, request
  posting, memory acquisition); what
  they need from above comes through hooks that start-up or the serving
  module sets;
- object memory stands on two floors: the object model and its class
  names, the spaces, allocation and the loader on its ground floor (mman),
  below the runtime; what stands on the runtime (primitives, collectors,
  become, snapshot, thresholds, printers and checkers) on the floor above
  it (mman-upper);
- start-up, options and the shell on top.
A unit of a directory this map does not know (a test tree) has no layer."""

LAYER_NAMES = ["ground", "plat", "mman", "runtime", "mman-upper", "ext", "start-up"]
GROUND, PLAT, MMAN, RUNTIME, MMAN_UPPER, EXT, STARTUP = range(len(LAYER_NAMES))

GROUND_UNITS = {"mman/mmTypes", "stack/flavour", "stack/assertFail", "stack/zemOptions", "stack/settings", "plat/lnxArena",
                "plat/svr4Map", "ext/exError", "stack/requests", "ext/exMem"}
# Object memory's upper floor: besides these, every mman unit named ...Prims.
MMAN_UPPER_UNITS = {"mman/mmBecome", "mman/mmClassChange", "mman/mmEphemerons", "mman/mmGarbage",
                    "mman/mmIncGC", "mman/mmIncGCCheck", "mman/mmPrint", "mman/mmScavenge",
                    "mman/mmScavengeInternal", "mman/mmSnapshot", "mman/mmThresholds", "mman/mmTypedAccess",
                    "mman/mmUsage"}
TOP_UNITS = {"ext/exInit", "ext/exOptions", "plat/lnxShell", "prim/prUGdummy"}
LAYER_OF_DIR = {"plat": PLAT, "mman": MMAN, "stack": RUNTIME, "tran": RUNTIME, "prim": RUNTIME, "ext": EXT}

# Lines no include or call may cross: a unit of layer FROM (and, when given,
# of directory DIR) includes (INCLUDES) or calls (CALLS) nothing of a layer
# in BANNED.
INCLUDES, CALLS = "includes", "calls"
BOTH = {INCLUDES, CALLS}
FORBIDDEN_LINES = [
    (GROUND, None, set(range(PLAT, STARTUP + 1)), "the ground {} something above it", BOTH),
    (PLAT, "plat", {MMAN, RUNTIME, EXT, STARTUP},
     "the platform layer {} object memory, the runtime, ext or start-up", BOTH),
    (MMAN, "mman", {RUNTIME, MMAN_UPPER, EXT, STARTUP},
     "object memory's ground floor {} the runtime, what stands on it, or ext", BOTH),
    (RUNTIME, None, {MMAN_UPPER, EXT, STARTUP}, "the runtime {} object memory's upper floor, ext or start-up",
     BOTH),
    (MMAN_UPPER, None, {EXT, STARTUP}, "object memory's upper floor {} ext or start-up", BOTH),
    (EXT, None, {STARTUP}, "ext {} start-up", BOTH),
]

# The runtime's knot: frames, sends, processes, the translator and the
# numbers call one another, so their units make one big cycle of calls and
# of includes.  Its rule: no unit of another directory is in the biggest
# cycle, whatever its size.
KNOT_DIRS = {"stack", "tran", "prim"}

# The calls across a line that are allowed for now, each the hook of a step
# still to come: (caller unit, callee unit, the names called, why).  A call
# across a line that is not here fails the check; so does a row whose call
# is no longer made, so that the list only shrinks.
ALLOWED_CALLS = [
]


def unitOf(path):
    """The unit of a path relative to src/ ("mman/mmAlloc.cpp" -> "mman/mmAlloc")."""
    d, f = path.split("/")[-2:]
    return d + "/" + f.rsplit(".", 1)[0]


def layerOf(unit):
    if unit in GROUND_UNITS:
        return GROUND
    if unit in TOP_UNITS:
        return STARTUP
    if unit in MMAN_UPPER_UNITS or (unit.startswith("mman/") and unit.endswith("Prims")):
        return MMAN_UPPER
    return LAYER_OF_DIR.get(unit.split("/")[0])


def crossing(fromUnit, toUnit, kind=INCLUDES):
    """The reason an include (or, with kind CALLS, a call) from [fromUnit] of
    [toUnit] crosses a forbidden line, or None."""
    a, b = layerOf(fromUnit), layerOf(toUnit)
    if a is None or b is None:
        return None
    for layer, directory, banned, why, kinds in FORBIDDEN_LINES:
        if kind in kinds and a == layer and (directory is None or fromUnit.split("/")[0] == directory) \
                and b in banned:
            return why.format(kind)
    return None
