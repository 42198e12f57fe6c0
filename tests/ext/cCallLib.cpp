// C functions for the call-out tests, loaded as a library of their own.
// Every function weighs its arguments by position, so that a swapped,
// dropped or narrowed argument changes the answer.
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

extern "C" {

int cl_sum9(int a, int b, int c, int d, int e, int f, int g, int h, int i) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i;
}

double cl_sum14(double a, double b, double c, double d, double e, double f, double g, double h, double i, double j,
                double k, double l, double m, double n) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * k + 12 * l + 13 * m +
         14 * n;
}

double cl_mixed(int a, double b, int c, float d, long long e, unsigned char f) {
  return a + 2 * b + 3 * c + 4 * double(d) + 5 * double(e) + 6 * f;
}

// Seven to nine longs: the ones past the sixth travel on the stack and must
// arrive sign-extended to 64 bits.
long cl_long7(long a, long b, long c, long d, long e, long f, long g) { return a + b + c + d + e + f + 7 * g; }
long cl_long9(long a, long b, long c, long d, long e, long f, long g, long h, long i) {
  return a + b + c + d + e + f + 7 * g + 8 * h + 9 * i;
}

float cl_half(float x) { return x / 2; }
signed char cl_narrow(int x) { return static_cast<signed char>(x); }
unsigned short cl_ushort(int x) { return static_cast<unsigned short>(x); }
bool cl_isodd(int x) { return x & 1; }
long long cl_negate64(long long x) { return -x; }
unsigned long long cl_max64() { return ~0ull; }
long double cl_third(long double x) { return x / 3; }
void cl_nothing() {}
int cl_answer() { return 42; }
int cl_four(int a, int b, int c, int d) { return a - b + c - d; }
size_t cl_strlen(const char *s) { return strlen(s); }
void cl_fill(char *buffer, int n) {
  for (int i = 0; i < n; ++i) buffer[i] = char('a' + i);
}

static int staticData[4] = {1, 2, 3, 4};
int *cl_data() { return staticData; }
int cl_is_data(const int *p) { return p == staticData; }

struct S1 { char a; };
struct S2 { char a, b; };
struct S3 { char a, b, c; };
struct S8 { int a, b; };
struct S12 { int a, b, c; };
struct S16 { long a, b; };
struct S24 { int a; double b; long c; };

S1 cl_s1(S1 s) { return {char(s.a + 1)}; }
S2 cl_s2(S2 s) { return {char(s.a + 1), char(s.b + 2)}; }
S3 cl_s3(S3 s) { return {char(s.a + 1), char(s.b + 2), char(s.c + 3)}; }
S8 cl_s8(S8 s) { return {s.a + 1, s.b + 2}; }
S12 cl_s12(S12 s) { return {s.a + 1, s.b + 2, s.c + 3}; }
S16 cl_s16(S16 s) { return {s.a + 1, s.b + 2}; }
S24 cl_s24(S24 s) { return {s.a + 1, s.b * 2, s.c + 3}; }
// Structs with floating-point members, which the host ABI passes in the
// floating-point registers; one nested.
struct D2 { double a, b; };
struct FID { float f; int i; double d; };
struct FPair { float a, b; };
struct Nested { FPair p; double c; };
D2 cl_d2(D2 s) { return {s.a + s.b, s.a * s.b}; }
double cl_d2_sum(D2 s, double x) { return s.a + 2 * s.b + 3 * x; }
FID cl_fid(FID s) { return {s.f * 2, s.i + 1, s.d / 2}; }
Nested cl_nested(Nested s) { return {{s.p.b, s.p.a}, s.c + s.p.a}; }
// Structs holding a long double: alone (libffi takes its value from the
// wrong place, so the engine refuses it), and with a member beside it.
struct LD1 { long double m0; };
struct LDMix { long double m0; int i; };
LD1 cl_ld1(int x) { return {x + 0.5L}; }
int cl_ld1_whole(LD1 s) { return int(s.m0 * 2); }
LDMix cl_ldmix(LDMix s) { return {s.m0 * 2, s.i + 1}; }
// A struct among scalars: its place in the argument list matters.
int cl_s12_between(int x, S12 s, int y) { return x + 2 * s.a + 3 * s.b + 4 * s.c + 5 * y; }

// Faults and errors.
int cl_null_read() {
  volatile int *p = nullptr;
  return *p;
}
int cl_fail_errno(int e) {
  errno = e;
  return -1;
}
// Recurses until its thread's stack is exhausted (the volatile frame and
// the flag keep the compiler from making it a loop or proving it endless).
static volatile bool recursionGoesOn = true;
int cl_recurse_forever(int depth) {
  volatile char frame[512];
  frame[0] = char(depth);
  if (!recursionGoesOn) return frame[0];
  return cl_recurse_forever(depth + 1) + frame[0];
}
// Raises [sig] on the calling thread, then answers [x].
int cl_raise_then(int sig, int x) {
  raise(sig);
  return x;
}

// Callbacks.
typedef int (*MixedCallback)(int, double, char, long long);
int cl_call_mixed(MixedCallback f, int a) { return f(a, 2.5, 'x', -7) + 1; }
typedef int (*PointerCallback)(void *);
int cl_call_high_pointer(PointerCallback f) { return f(reinterpret_cast<void *>(uintptr_t(0x123456789000ull))); }
typedef int (*CompareCallback)(const void *, const void *);
typedef int (*IntCallback)();
typedef int (*IntArgCallback)(int);
// errno as C sees it after a callback: it sets [e], calls back and answers
// what errno holds on return.
int cl_errno_across(IntArgCallback f, int e) {
  errno = e;
  f(1);
  return errno;
}
int cl_errno() { return errno; }
int cl_call_int(IntCallback f) { return f(); }
// C that leaves a callback by longjmp: the callback calls cl_jump_back,
// which lands in cl_call_then_jump past the callback's frames.
static jmp_buf jumpBack;
int cl_call_then_jump(IntCallback f) {
  if (setjmp(jumpBack) != 0) return 7;
  return f();
}
void cl_jump_back() { longjmp(jumpBack, 1); }
// A callback of host longs: what it answers for a value beyond 32 bits
// (plus one, so that C uses the whole answer).
typedef long (*LongCallback)(long, unsigned long);
long cl_call_long(LongCallback f, long a) { return f(a, ~0ul) + 1; }
// Callbacks that take and answer structs with floating-point members, which
// travel in the floating-point registers: C uses what the callback answers.
typedef D2 (*D2Callback)(D2, int);
double cl_call_d2(D2Callback f, double a, double b) {
  D2 r = f({a, b}, 3);
  return r.a * 1000 + r.b;
}
// C keeps the address a callback answered while another callback runs.
typedef unsigned char *(*BytesCallback)();
int cl_keep_answer(BytesCallback give, IntCallback meanwhile) {
  unsigned char *p = give();
  meanwhile();
  return p ? *p : -1;
}
// Callbacks of up to three scalar arguments of every family, for the
// callbacks whose calls go straight to their block: C answers what the
// callback answered, plus one.
typedef int (*IUFCallback)(int, unsigned, float);
int cl_call_iuf(IUFCallback f) { return f(-5, 3000000000u, 2.5f) + 1; }
typedef int (*DPCallback)(double, const void *);
int cl_call_dp(DPCallback f, const void *p) { return f(-0.125, p) + 1; }
typedef int (*NarrowCallback)(signed char, unsigned short, short);
int cl_call_narrow(NarrowCallback f) { return f(-3, 65000, -2) + 1; }
typedef Nested (*NestedCallback)(Nested);
double cl_call_nested(NestedCallback f) {
  Nested r = f({{1.5f, 2.5f}, 4.0});
  return r.p.a * 100 + r.p.b * 10 + r.c;
}

// A thread of the library's own (one the engine did not create) that calls
// a callback: cl_start_foreign starts it, cl_join_foreign waits for it and
// answers what the callback answered.
struct ForeignCall {
  IntArgCallback f;
  int x, answer;
  pthread_t thread;
};
static ForeignCall foreignCall;
static void *runForeign(void *) {
  foreignCall.answer = foreignCall.f(foreignCall.x);
  return nullptr;
}
int cl_start_foreign(IntArgCallback f, int x) {
  foreignCall.f = f;
  foreignCall.x = x;
  return pthread_create(&foreignCall.thread, nullptr, runForeign, nullptr);
}
int cl_join_foreign() {
  pthread_join(foreignCall.thread, nullptr);
  return foreignCall.answer;
}
// Waits up to [ms] for the thread cl_start_foreign started: 1 when it
// ended (it is joined then), 0 when it still runs.
int cl_wait_foreign(int ms) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += long(ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) deadline.tv_sec += 1, deadline.tv_nsec -= 1000000000;
  return pthread_timedjoin_np(foreignCall.thread, nullptr, &deadline) == 0;
}
// [n] threads of the library's own that call [f] at once, each with its
// number: cl_start_foreign_crowd starts them (answers how many started),
// cl_join_foreign_crowd waits for them and answers the sum of the answers.
static pthread_t crowd[256];
static int crowdAnswers[256], crowdSize;
static IntArgCallback crowdCallback;
static void *runCrowdMember(void *arg) {
  int i = int(reinterpret_cast<intptr_t>(arg));
  crowdAnswers[i] = crowdCallback(i);
  return nullptr;
}
int cl_start_foreign_crowd(IntArgCallback f, int n) {
  crowdCallback = f;
  crowdSize = 0;
  while (crowdSize < n && crowdSize < 256 &&
         pthread_create(&crowd[crowdSize], nullptr, runCrowdMember, reinterpret_cast<void *>(intptr_t(crowdSize))) == 0)
    crowdSize++;
  return crowdSize;
}
int cl_join_foreign_crowd() {
  int sum = 0;
  for (int i = 0; i < crowdSize; i++) {
    pthread_join(crowd[i], nullptr);
    sum += crowdAnswers[i];
  }
  return sum;
}
// Busy on the processor, which is no cancellation point (a worker
// cancelled meanwhile runs on), until cl_release_sorts is called or 20
// seconds have passed; then sorts the [n] ints at [base] with [compare].
// cl_sorts_started and cl_sorts_finished count the calls that began and
// those that returned.
static std::atomic<int> sortsStarted{0}, sortsFinished{0};
static std::atomic<bool> sortsReleased{false};
static long long monotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000ll + now.tv_nsec / 1000;
}
int cl_spin_then_sort(int *base, int n, int (*compare)(const void *, const void *)) {
  sortsStarted += 1;
  for (long long end = monotonicMicros() + 20000000; !sortsReleased && monotonicMicros() < end;) {
  }
  qsort(base, size_t(n), sizeof(int), compare);
  sortsFinished += 1;
  return n;
}
void cl_release_sorts() { sortsReleased = true; }
int cl_sorts_started() { return sortsStarted; }
int cl_sorts_finished() { return sortsFinished; }
// Ends the calling thread: C that leaves its thread by pthread_exit.
int cl_exit_thread(int x) {
  pthread_exit(reinterpret_cast<void *>(intptr_t(x)));
}
// Sleeps, then answers [x]: a call that stays on its worker for a while.
int cl_sleep_then(int ms, int x) {
  usleep(useconds_t(ms) * 1000);
  return x;
}
// Sleeps [ms] whatever signals arrive meanwhile (each one's handler runs,
// and the sleep goes on), then answers [x]: a call that does not return
// early.
int cl_sleep_through(int ms, int x) {
  long long end = monotonicMicros() + ms * 1000ll;
  for (long long left; (left = end - monotonicMicros()) > 0;) usleep(useconds_t(left < 100000 ? left : 100000));
  return x;
}
// Divides [a] by [b] as the processor does: by zero, or INT_MIN by -1, it
// traps (SIGFPE).
int cl_divide(int a, int b) {
  volatile int divisor = b;
  return a / divisor;
}
// Blocks every signal on the calling thread and leaves them blocked, then
// sleeps [ms] (0: not at all) and answers [x].
int cl_block_signals_then_sleep(int ms, int x) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  return ms > 0 ? cl_sleep_through(ms, x) : x;
}
}
