// Translation speed: bytecodes translated per second, and native bytes per
// bytecode, over a set of methods of the shapes compiled code has
// (sends, temporaries, branches and loops, primitives); and the time from
// the start of loading the default image to its first translated method
// running.
#include "mman/mmRegistry.h"
#include "plat/lnxShell.h"
#include "plat/ppcCpu.h"
#include "stack/glue.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "support/nativeRuns.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct TranslationSet {
  FixtureHeap heap;
  std::vector<oop> methods;
  q32 bytecodes = 0;

  oop receiverClass = 0;  // the methods' class: four named fields for their instance variables

  oop method(oop cls, std::vector<q8> bytes, std::vector<oop> literals) {
    bytecodes += q32(bytes.size() - 1);
    oop m = bytecodeMethod(heap, cls, bytes, literals);
    objSetSlotNoCheck(m, 1, receiverClass);
    return m;
  }

  TranslationSet() {
    heap.setUp(false);
    setUpTestZone();
    initPrimitiveTable();
    for (int i = 0; i < sendTableSize; ++i) SendTable[i] = nmZone.bottom + 4 * q32(i);
    seStackLimit = {9, lowAddr(&stackLimit)};
    nMethodPrimitiveJumpSize = 8;
    receiverClass = heap.makeClass("Holder", heap.objectClass, fmtPointers | 4);
    oop cls = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    std::vector<oop> sels = {heap.symbol(fixtureOld, "foo"), heap.symbol(fixtureOld, "bar:"),
                             heap.symbol(fixtureOld, "with:with:")};
    methods = {
        method(cls, {0x00, 96}, {}),                                            // ^self
        method(cls, {0x00, 2, 101}, {}),                                        // ^instVar
        method(cls, {0x10, 68, 112, 68, 74, 128 + 1, 102, 96}, sels),            // sends
        method(cls, {0x12, 216, 5, 76, 16, 77, 17, 68, 128 + 1, 101}, sels),     // temporaries
        method(cls, {0x11, 16, 192 + 2, 68, 112, 101, 68, 112, 101}, sels),      // a branch
        method(cls, {0x11, 103, 68, 112, 102, 227, 0xFA, 96}, sels),             // a loop
        method(cls, {0x11, 254, 0, 60, 67, 76, 68, 112, 101}, sels),             // a primitive
        method(cls, {0x10, 73, 88, 74, 89, 68, 201, 1, 249, 0x7F, 0xFF, 129, 96}, sels),  // stores
    };
  }
};

void BM_Translate(benchmark::State &state) {
  static TranslationSet set;
  q32 codeBytes = 0, refusedBefore = tBadBytecodeRetries;
  for (auto _ : state) {
    for (oop m : set.methods) {
      q32 nm = nmTranslate(m, 0, nullptr);
      if (nm <= 3) {
        state.SkipWithError("a method did not translate");
        return;
      }
      codeBytes += nmUsedSize(nmAt(nm));
      nMethodDealloc(nmAt(nm));
    }
  }
  if (tBadBytecodeRetries != refusedBefore) state.SkipWithError("a method was refused");
  state.SetItemsProcessed(int64_t(state.iterations()) * set.bytecodes);
  state.counters["nativeBytesPerBytecode"] =
      benchmark::Counter(double(codeBytes) / double(state.iterations() * set.bytecodes));
}
BENCHMARK(BM_Translate);

}  // namespace

// ---- Load to first method -------------------------------------------------------------
// Each measurement is a fresh process: this program again, with the
// variable below naming a descriptor.  That run registers only the child
// benchmark, starts the engine as its main does on the default image
// (build/resource.im beside this program's directory), and at the first
// call the first translated method makes out of native code writes the time
// since the start and ends.  Every glue routine stands for that call: they
// are all replaced just before native code is entered.
namespace {

constexpr const char *reportFdVariable = "ENGINE_BENCH_FIRST_METHOD_FD";
constexpr const char *imageVariable = "ENGINE_BENCH_IMAGE";
constexpr const char *childName = "LoadToFirstMethodChild";

std::chrono::steady_clock::time_point childStart;
int reportFd = -1;

// Reached from native code (the zone's methods or run-time routines) only.
void firstCallOut(PpcRegs &r) {
  if (r.lr < minNZonePC || r.lr > maxNZonePC) _exit(2);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - childStart).count();
  dprintf(reportFd, "%.9f\n", seconds);
  _exit(0);
}

[[noreturn]] void enterFirstMethod(NativeEntry how) {
  for (q32 slot = 0; slot < ppcGlueSlots; slot++) ppcGlueSet(slot, firstCallOut);
  if (how == NativeEntry::inToNcodePopResult) inToNcodePopResult();
  if (how == NativeEntry::backToNcode) backToNcode();
  inToNcode();
}

void loadToFirstMethodChild(benchmark::State &state) {
  for (auto _ : state) {
    reportFd = atoi(getenv(reportFdVariable));
    static std::string image = getenv(imageVariable);
    static char engine[] = "engine", noHerald[] = "-noherald";
    char *argv[] = {engine, noHerald, image.data(), nullptr};
    processEnterNative = enterFirstMethod;
    childStart = std::chrono::steady_clock::now();
    qvMain(3, argv, nullptr);
    _exit(1);   // the engine stopped before running any method
  }
}

const bool childRegistered =
    getenv(reportFdVariable) && benchmark::RegisterBenchmark(childName, loadToFirstMethodChild) != nullptr;

std::string thisProgram() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// One child run: its time to the first method, or a negative number.
double timeOneStart(const std::string &program, const std::string &image) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::string fdSetting = std::string(reportFdVariable) + "=" + std::to_string(fds[1]);
  std::string imageSetting = std::string(imageVariable) + "=" + image;
  std::vector<char *> env;
  for (char **e = environ; *e; e++) env.push_back(*e);
  env.push_back(fdSetting.data());
  env.push_back(imageSetting.data());
  env.push_back(nullptr);
  std::string filter = std::string("--benchmark_filter=^") + childName + "$";
  char *argv[] = {const_cast<char *>(program.c_str()), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  double seconds = -1;
  if (spawned == 0) {
    FILE *report = fdopen(fds[0], "r");
    if (report && fscanf(report, "%lf", &seconds) != 1) seconds = -1;
    if (report) fclose(report);
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) seconds = -1;
  } else {
    close(fds[0]);
  }
  return seconds;
}

void BM_LoadToFirstMethod(benchmark::State &state) {
  std::string program = thisProgram();
  std::string dir = program.substr(0, program.rfind('/'));
  std::string image = dir.substr(0, dir.rfind('/')) + "/resource.im";
  if (access(image.c_str(), R_OK) != 0) return state.SkipWithError("no default image (build resource.im)");
  for (auto _ : state) {
    double seconds = timeOneStart(program, image);
    if (seconds < 0) return state.SkipWithError("the engine did not reach a first method");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_LoadToFirstMethod)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
