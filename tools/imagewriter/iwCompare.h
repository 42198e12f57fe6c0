// Comparing a loaded image with what the writer wrote: a loader test loads
// a written image with the engine, then walks the loaded objects from the
// registry in step with the writer's graph.  The walk pairs every written
// object with one loaded oop and checks classes, flags, sizes and contents;
// relocation may change every address but not the shape of the graph.
#pragma once
#include "imagewriter/imageWriter.h"
#include <string>

namespace imagewriter {

// Read access to the loaded memory, by loaded oop.
struct LoadedMemory {
    virtual ~LoadedMemory() = default;
    virtual q32 classOop(q32 oop) = 0;
    virtual q32 misc(q32 oop) = 0;
    virtual q32 byteSize(q32 oop) = 0;          // the body's byte count
    virtual q32 word(q32 oop, q32 index) = 0;   // body word, host order
    virtual q8 byte(q32 oop, q32 index) = 0;    // body byte
};

// Reads the memory of this process at the 32-bit addresses the engine uses
// (object memory is identity-mapped in the low arena).
struct HostLoadedMemory : LoadedMemory {
    q32 classOop(q32 oop) override;
    q32 misc(q32 oop) override;
    q32 byteSize(q32 oop) override;
    q32 word(q32 oop, q32 index) override;
    q8 byte(q32 oop, q32 index) override;
};

// Compares the graph reachable from the loaded registry with the written
// one.  Registry slots the engine fills at load when the image left them
// nil (18, 35, 36) and the run-time slots from 40 on are not compared; nor
// are the words of the two remembered tables, but every object the written
// tables list must carry its flag after loading.  Answers "" when the two
// agree, else a description of the first difference.  `pairs`, when given,
// receives the loaded oop of every written object reached (0 for the rest).
std::string compareLoaded(const WrittenImage &img, q32 loadedRegistry, LoadedMemory &mem,
                          std::vector<q32> *pairs = nullptr);

} // namespace imagewriter
