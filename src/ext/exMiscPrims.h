// Miscellaneous primitives of the operating-system services.
#pragma once

// The text primitive 699 answers.
extern const char platformString[];
