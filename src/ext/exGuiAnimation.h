// Modal mouse animations (primitives 935-937): a shape dragged under the
// pointer, a rubber-band rectangle whose free corner follows the pointer,
// and a shape shown for a number of milliseconds.  Positions are pixels
// from the top-left corner of the main screen, y growing downwards.  The
// rules below are the animation's own, kept apart from the window system
// so that they can be checked without one.
#pragma once

// The event kinds tracking tells apart (the window layer's WsTrackKind).
enum AnimEventKind : int { animButtonDown = 1, animButtonUp, animMoved, animDragged };

// Whether tracking goes on after an event of [kind] for [eventButton] (1
// left, 2 right, 3 other, 0 none or a wheel click) while [trackedButton]
// (0 any) is tracked: a press or drag of a counted button answers
// [whileDown], its release the opposite, everything else true.
bool animationContinues(int kind, int eventButton, int trackedButton, bool whileDown);

// One coordinate snapped to a grid of [quantum] (0 pins it at the phase)
// with offset [phase]: truncating division, so negative positions snap
// towards zero; a fractional part survives.
double snapToGrid(double position, double quantum, double phase);
// A phase as an animation keeps it: reduced modulo the quantum when it is
// not below it (and the quantum is not 0), else unchanged.
double reducedGridPhase(double phase, double quantum);

// Whether a tracking loop or timed display is running (tests watch it from
// another thread to know when to send their input).
bool animationRunning();
