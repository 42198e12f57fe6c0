// mkimage: writes a test image.  With no options it writes the default
// image: one old segment, the engine's byte order, a plain body.
#include "imagewriter/imageWriter.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *usageText =
    "usage: mkimage [options] -o file.im\n"
    "  -be                 big-endian, as a PowerPC engine writes it\n"
    "  -gz                 gzip-compressed body\n"
    "  -subtype N          image subtype (1, 2 or 4; default 4)\n"
    "  -segments N         N old segments with gaps between them\n"
    "  -perm               the kernel in perm space\n"
    "  -perm-absorbed      perm space saved in old segment 0 (use with -policy)\n"
    "  -new                objects (and a filler) in past space\n"
    "  -past-upper         past space is the upper survivor space\n"
    "  -large              bodies in large space\n"
    "  -fixed              bodies in fixed space\n"
    "  -fixed-segments N   N fixed segments\n"
    "  -free-entries       free object-table entries (and a marked one)\n"
    "  -free-data          free old data blocks (and perm ones with -perm)\n"
    "  -error-table        an error-code table in registry slot 18\n"
    "  -no-final-queue     registry slot 36 nil\n"
    "  -no-old-rt          registry slot 35 nil\n"
    "  -registry N         registry slots (at least 40)\n"
    "  -policy N           load policy byte (0 normal, 1 promote, 2 demote)\n"
    "  -herald TEXT        herald text\n"
    "  -heap ADDR          heap block start of the saving engine\n"
    "  -bulk BYTES         extra old objects (suffix k or m)\n"
    "  -snapshot-context   the active process as a snapshot leaves it\n"
    "  -hybrid-context     a sample context with the hybrid class tag 19\n"
    "  -all                every space and free structure\n"
    "  -list               print the named objects with their oops\n"
    "  -bytes-class N      damage: the class in registry slot N written as a\n"
    "                      28-byte object without its pointer flag\n";

// A number with an optional k or m suffix, decimal or 0x hexadecimal.
bool parseNumber(const char *s, unsigned long &out) {
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix: 0x10 is 16, 10 is ten, and a leading zero as in 010
    // means octal, 8.
    out = std::strtoul(s, &end, 0);
    // strtoul leaves end at s when it finds no digits, so an empty or non-numeric argument is
    // refused rather than read as 0.
    if (end == s) return false;
    // At most one suffix is taken: 4k becomes 4 << 10 = 4096 and 2m becomes 2 << 20 = 2097152. end
    // moves past the letter, so in 4kb the b remains and the last test answers false.
    if (*end == 'k' || *end == 'K') out <<= 10, end++;
    else if (*end == 'm' || *end == 'M') out <<= 20, end++;
    return *end == 0;
}

// Sets only spaces, segment counts, free structures and the error table; byte order, gzip and the
// rest keep their values. Options apply from left to right, so a later -segments 1 replaces the 3
// set here, while an earlier one is lost.
void setAll(imagewriter::ImageOptions &o) {
    o.oldSegments = 3;
    o.permSpace = o.newSpace = o.largeSpace = o.fixedSpace = true;
    o.fixedSegments = 2;
    o.freeOtEntries = o.freeMarkedOtEntry = o.freeData = o.permFreeData = true;
    o.errorCodeTable = true;
}

void listObjects(const imagewriter::WrittenImage &img) {
    // The index serves as object id in the graph and as position in oops and dataPtrs. writeImage
    // fills those two arrays, so the listing must follow a successful write.
    for (size_t i = 0; i < img.graph.size(); i++) {
        const imagewriter::Obj &o = img.graph.obj(imagewriter::ObjId(i));
        if (o.name.empty()) continue;
        std::printf("0x%08x  data 0x%08x  %s\n", img.oops[i], img.dataPtrs[i], o.name.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    imagewriter::ImageOptions o;
    std::string path;
    bool list = false;
    long bytesClassSlot = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Reads the option's number from the next argument and moves i past it, even when the
        // number is malformed. After a false answer no other option name matches, so the chain
        // falls through to the final else and a missing or bad number ends in the usage text.
        auto value = [&](unsigned long &n) {
            return i + 1 < argc && parseNumber(argv[++i], n);
        };
        unsigned long n = 0;
        if (a == "-o" && i + 1 < argc) path = argv[++i];
        else if (a == "-be") o.bigEndian = true;
        else if (a == "-gz") o.gzip = true;
        else if (a == "-subtype" && value(n)) o.subType = q8(n);
        else if (a == "-segments" && value(n)) o.oldSegments = int(n);
        else if (a == "-perm") o.permSpace = true;
        else if (a == "-perm-absorbed") o.permAbsorbed = true;
        else if (a == "-new") o.newSpace = true;
        else if (a == "-past-upper") o.pastSpaceUpper = true;
        else if (a == "-large") o.largeSpace = true;
        else if (a == "-fixed") o.fixedSpace = true;
        else if (a == "-fixed-segments" && value(n)) o.fixedSpace = true, o.fixedSegments = int(n);
        else if (a == "-free-entries") o.freeOtEntries = o.freeMarkedOtEntry = true;
        else if (a == "-free-data") o.freeData = o.permFreeData = true;
        else if (a == "-error-table") o.errorCodeTable = true;
        else if (a == "-no-final-queue") o.finalQueue = false;
        else if (a == "-no-old-rt") o.oldRememberedTable = false;
        else if (a == "-registry" && value(n)) o.registrySlots = int(n);
        else if (a == "-policy" && value(n)) o.loadPolicy = q8(n);
        else if (a == "-herald" && i + 1 < argc) o.herald = argv[++i];
        else if (a == "-heap" && value(n)) o.heapBlockStart = q32(n);
        else if (a == "-bulk" && value(n)) o.bulkBytes = q32(n);
        else if (a == "-snapshot-context") o.snapshotContext = true;
        else if (a == "-hybrid-context") o.hybridTaggedContext = true;
        else if (a == "-all") setAll(o);
        else if (a == "-list") list = true;
        else if (a == "-bytes-class" && value(n) && n < numGuaranteedIndices) bytesClassSlot = long(n);
        else {
            // Reached by an unknown option, an option without its value, or -bytes-class with a
            // slot outside the guaranteed range. Exit status 2 marks wrong usage, 1 a failed
            // write.
            std::fputs(usageText, stderr);
            return 2;
        }
    }
    if (path.empty()) {
        std::fputs(usageText, stderr);
        return 2;
    }
    imagewriter::WrittenImage img;
    // Building and writing are separate steps here, where writeTestImage joins them, so that the
    // graph can be changed in between.
    imagewriter::buildKernel(o, img);
    // The change must come before writeImage, whose layout and body follow the object's new size
    // and kind. A slot that holds no object is passed over without a message.
    if (bytesClassSlot >= 0 && img.registrySlot(int(bytesClassSlot)) != imagewriter::noObj)
        imagewriter::makeBytesOfNothing(img.graph.obj(img.registrySlot(int(bytesClassSlot))));
    if (!imagewriter::writeImage(path, o, img)) {
        std::fprintf(stderr, "mkimage: could not write %s\n", path.c_str());
        return 1;
    }
    if (list) listObjects(img);
    return 0;
}
