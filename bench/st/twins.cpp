// The C++ twins of the Smalltalk benchmarks in bench/st/programs: the same
// computation, the same printed result.  st_twins NAME runs one.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Holds a set of fixed, self-contained workloads and a table that maps a name to each. Main looks
// up its one argument there and runs a single workload per process, so no workload sees memory or
// state left by another. Inputs are constants or come from seeded generators, which makes the
// printed result repeatable and comparable with the Smalltalk program's. Running sums are often
// reduced with mod, which keeps them small and makes each step depend on the one before.
long long fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

// Floored modulo, as Smalltalk's \\ (all operands here are non-negative).
long long mod(long long a, long long b) { long long r = a % b; return r < 0 ? r + b : r; }

void sendBench() {
    long long acc = 0;
    // The accumulator stays below 10007, so the product cannot overflow. It starts 0, 3, 24, 171.
    for (int i = 1; i <= 10000000; i++) acc = mod(acc * 7 + 3, 10007);
    std::printf("%lld\n", acc);
}

// Prints 2178309, after 7049155 calls of fib.
void fibBench() { std::printf("%lld\n", fib(32)); }

void loopBench() {
    long long sum = 0;
    for (long long i = 1; i <= 10000; i++)
        for (long long j = 1; j <= 1000; j++) sum = mod(sum + mod(i * j, 7), 1000003);
    std::printf("%lld\n", sum);
}

void blockBench() {
    long long k = 3, acc = 0;
    // The block reads k through a reference, as a variable of the enclosing scope. Each step adds
    // 3 modulo 1000, so ten million steps end at 0.
    auto blk = [&](long long x) { return x + k; };
    for (int i = 1; i <= 10000000; i++) acc = mod(blk(acc), 1000);
    std::printf("%lld\n", acc);
}

void allocBench() {
    // A ring of the last 100 vectors. The slots start null, so the first deletes do nothing; after
    // that each new vector displaces the one made 100 steps earlier.
    std::vector<std::vector<void *> *> keep(100, nullptr);
    for (int i = 1; i <= 10000000; i++) {
        auto *a = new std::vector<void *>(10);
        delete keep[size_t(mod(i, 100))];
        keep[size_t(mod(i, 100))] = a;
    }
    size_t total = 0;
    // The comma keeps the delete inside the loop body, after the size is read. The total is 100
    // vectors of 10 slots, 1000.
    for (auto *a : keep) total += a->size(), delete a;
    std::printf("%zu\n", total);
}

void collectionBench() {
    long long sum = 0;
    for (int round = 1; round <= 10; round++) {
        std::vector<long long> v;
        for (long long i = 1; i <= 100000; i++) v.push_back(i);
        std::unordered_map<long long, long long> d;
        for (long long i : v) d[i] = i * 2;
        // Each round adds twice the sum of 1 to 100000, which is 10000100000, so ten rounds print
        // 100001000000.
        for (long long i = 1; i <= 100000; i++) sum += d[i];
    }
    std::printf("%lld\n", sum);
}

void floatBench() {
    int inside = 0;
    for (int py = 0; py <= 599; py++)
        for (int px = 0; px <= 599; px++) {
            // Maps the 600 by 600 grid to real parts from -2.0 to 0.995 and imaginary parts from
            // -1.0 to just under 1.0.
            double cr = double(px) * 3.0 / 600.0 - 2.0, ci = double(py) * 2.0 / 600.0 - 1.0;
            double zr = 0.0, zi = 0.0;
            int n = 0;
            while (n < 50 && zr * zr + zi * zi <= 4.0) {
                // The new real part waits in t because the next line still needs the old zr.
                double t = zr * zr - zi * zi + cr;
                zi = 2.0 * zr * zi + ci;
                zr = t;
                n++;
            }
            // Points that last all 50 steps without being seen to leave the circle of radius 2
            // count as inside.
            if (n == 50) inside++;
        }
    std::printf("%d\n", inside);
}

struct Account {
    long long balance = 1000, transfers = 0;
    // An overdraft is refused before anything changes, so a non-negative amount never drives the
    // balance below zero. The caller must deposit only when this answers true, or money would
    // appear from nowhere.
    bool withdraw(long long amount) {
        if (amount > balance) return false;
        balance -= amount;
        transfers++;
        return true;
    }
    void deposit(long long amount) { balance += amount; }
};

void bankBench() {
    std::vector<Account *> accounts;
    for (int i = 0; i < 100; i++) accounts.push_back(new Account);
    long long seed = 42;
    for (int i = 1; i <= 2000000; i++) {
        // One seed drives everything, so the order of the draws matters. From 42 the first draw is
        // 58671, account 71; the second is 42426, which gives both account 26 and the amount 426.
        seed = mod(seed * 1103 + 12345, 65536);
        Account *from = accounts[size_t(mod(seed, 100))];
        seed = mod(seed * 1103 + 12345, 65536);
        Account *to = accounts[size_t(mod(seed, 100))];
        long long amount = mod(seed, 500);
        // When both accounts are the same, the withdrawal and the deposit cancel out. The total
        // over all accounts therefore stays at 100 * 1000 = 100000.
        if (from->withdraw(amount)) to->deposit(amount);
    }
    long long total = 0, best = 0;
    for (Account *a : accounts) {
        total += a->balance;
        if (a->balance > best) best = a->balance;
        delete a;
    }
    std::printf("%lld\n%lld\n", total, best);
}

// NBodyBench: every expression in the order the Smalltalk evaluates it.
struct Planet { double x, y, z, vx, vy, vz, mass; };

// Four pi squared is the sun's mass in units where the gravitational constant is 1, lengths are
// astronomical units and time is in years. That is why no constant appears in advance or energy.
const double solarMass = 4.0 * 3.141592653589793 * 3.141592653589793;

// Takes velocities per day and masses relative to the sun, and converts them to the per-year units
// of solarMass.
Planet planet(double x, double y, double z, double vx, double vy, double vz, double m) {
    const double daysPerYear = 365.24;
    return {x, y, z, vx * daysPerYear, vy * daysPerYear, vz * daysPerYear, m * solarMass};
}

// One time step. All velocities are brought up to date from the old positions before any body
// moves; moving bodies inside the first loop would give later pairs a mix of old and new
// positions. Each of the 10 pairs is visited once and both partners are changed, with opposite
// signs.
void advance(Planet (&bodies)[5], double dt) {
    for (int i = 0; i < 5; i++) {
        Planet &bi = bodies[i];
        for (int j = i + 1; j < 5; j++) {
            Planet &bj = bodies[j];
            double dx = bi.x - bj.x, dy = bi.y - bj.y, dz = bi.z - bj.z;
            double d2 = dx * dx + dy * dy + dz * dz;
            // This is dt over the distance cubed; multiplied by dx it leaves an inverse-square
            // pull. At distance 2 it is dt / 8, and times a dx of 2 that is dt / 4. Two bodies at
            // the same point would divide by zero.
            double mag = dt / (d2 * std::sqrt(d2));
            bi.vx = bi.vx - dx * bj.mass * mag;
            bi.vy = bi.vy - dy * bj.mass * mag;
            bi.vz = bi.vz - dz * bj.mass * mag;
            bj.vx = bj.vx + dx * bi.mass * mag;
            bj.vy = bj.vy + dy * bi.mass * mag;
            bj.vz = bj.vz + dz * bi.mass * mag;
        }
    }
    for (Planet &b : bodies) {
        b.x = b.x + dt * b.vx;
        b.y = b.y + dt * b.vy;
        b.z = b.z + dt * b.vz;
    }
}

// Kinetic energy of each body less the potential of each pair, with j starting at i + 1 so that no
// pair is subtracted twice.
double energy(const Planet (&bodies)[5]) {
    double e = 0.0;
    for (int i = 0; i < 5; i++) {
        const Planet &bi = bodies[i];
        e = e + 0.5 * bi.mass * (bi.vx * bi.vx + bi.vy * bi.vy + bi.vz * bi.vz);
        for (int j = i + 1; j < 5; j++) {
            const Planet &bj = bodies[j];
            double dx = bi.x - bj.x, dy = bi.y - bj.y, dz = bi.z - bj.z;
            e = e - bi.mass * bj.mass / std::sqrt(dx * dx + dy * dy + dz * dz);
        }
    }
    return e;
}

void nbodyBench() {
    Planet bodies[5] = {
        planet(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
        planet(4.84143144246472090, -1.16032004402742839, -0.103622044471123109, 0.00166007664274403694,
               0.00769901118419740425, -0.0000690460016972063023, 0.000954791938424326609),
        planet(8.34336671824457987, 4.12479856412430479, -0.403523417114321381, -0.00276742510726862411,
               0.00499852801234917238, 0.0000230417297573763929, 0.000285885980666130812),
        planet(12.8943695621391310, -15.1111514016986312, -0.223307578892655734, 0.00296460137564761618,
               0.00237847173959480950, -0.0000296589568540237556, 0.0000436624404335156298),
        planet(15.3796971148509165, -25.9193146099879641, 0.179258772950371181, 0.00268067772490389322,
               0.00162824170038242295, -0.0000951592254519715870, 0.0000515138902046611451),
    };
    // Sums the momentum of the system. The sun is still at rest here and adds nothing.
    double px = 0.0, py = 0.0, pz = 0.0;
    for (const Planet &b : bodies) {
        px = px + b.vx * b.mass;
        py = py + b.vy * b.mass;
        pz = pz + b.vz * b.mass;
    }
    // Gives the sun the opposite momentum, so that the system as a whole does not drift. Dividing
    // by solarMass is right because the mass of bodies[0] is exactly that.
    bodies[0].vx = 0.0 - px / solarMass;
    bodies[0].vy = 0.0 - py / solarMass;
    bodies[0].vz = 0.0 - pz / solarMass;
    for (int i = 1; i <= 20000; i++) advance(bodies, 0.01);
    // The cast cuts toward zero, so the output shows nine decimals of the energy. Reordering any
    // floating-point expression above could change the last of them.
    std::printf("%lld\n", (long long)(energy(bodies) * 1000000000.0));
}

void survivorBench() {
    std::vector<std::vector<long long> *> keep(50000, nullptr);
    size_t slot = 0;
    for (long long i = 1; i <= 2000000; i++) {
        auto *a = new std::vector<long long>(4);
        (*a)[0] = i;
        // Runs from 1 to 50000 and round again: 0 becomes 1, and 50000 becomes 1. Each vector thus
        // lives for 50000 further allocations before it is deleted.
        slot = slot % 50000 + 1;
        delete keep[slot - 1];
        keep[slot - 1] = a;
    }
    long long total = 0;
    // The two million steps are exactly 40 rounds, so the slots hold 1950001 to 2000000 and the
    // sum is 98750025000.
    for (auto *a : keep) total += (*a)[0], delete a;
    std::printf("%lld\n", total);
}

void blockMakeBench() {
    long long acc = 0;
    for (long long i = 1; i <= 2000000; i++) {
        // Each pass builds two new closures that copy i, and calls them through std::function
        // rather than directly. For i = 1 the accumulator goes from 0 to 1 and then to 5; for i =
        // 2 it goes to 7 and then to 12.
        std::function<long long(long long)> one = [i](long long x) { return x + i; };
        acc = mod(one(acc), 1009);
        std::function<long long(long long)> two = [i](long long x) { return x + i + 3; };
        acc = mod(two(acc), 1009);
    }
    std::printf("%lld\n", acc);
}

// Towers of Hanoi on linked disks; each push checks the disk against the
// pile's top, as the Smalltalk program does in a block.
struct TowersDisk { long long size; TowersDisk *next; };
struct Towers {
    TowersDisk *piles[3] = {};
    long long moves = 0;
    std::vector<TowersDisk *> made;
    // Puts a disk on a pile and aborts if it is not strictly smaller than the top one. The null
    // test must come first, since the closure reads through top.
    void push(TowersDisk *disk, int pile) {
        TowersDisk *top = piles[pile];
        auto bigger = [disk, top] { return disk->size >= top->size; };
        if (top && bigger()) std::abort();
        disk->next = top;
        piles[pile] = disk;
    }
    // Unlinks the top disk, aborting on an empty pile. The disk still belongs to the made list, so
    // the caller must not delete it.
    TowersDisk *pop(int pile) {
        TowersDisk *top = piles[pile];
        if (!top) std::abort();
        piles[pile] = top->next;
        top->next = nullptr;
        return top;
    }
    void moveTop(int from, int to) { push(pop(from), to); moves++; }
    // Counts down to 0 inclusive, so it makes one disk more than asked, largest first as push
    // demands. build(0, 13) stacks 14 disks of sizes 13 to 0.
    void build(int pile, int disks) {
        for (int i = disks; i >= 0; i--) {
            made.push_back(new TowersDisk{i, nullptr});
            push(made.back(), pile);
        }
    }
    // Needs at least one disk: the recursion stops at exactly 1, and a count of 0 would never
    // reach it.
    void move(int disks, int from, int to) {
        if (disks == 1) return moveTop(from, to);
        // The pile numbers add up to 3, so the remaining one is found by subtraction: from 0 to 1
        // leaves 2.
        int other = 3 - from - to;
        move(disks - 1, from, other);
        moveTop(from, to);
        move(disks - 1, other, to);
    }
    // Frees through the list of disks made, wherever the moves have left them.
    ~Towers() { for (TowersDisk *d : made) delete d; }
};

void towersBench() {
    long long total = 0;
    for (int round = 1; round <= 300; round++) {
        Towers t;
        t.build(0, 13);
        t.move(13, 0, 1);
        // Moving 13 disks takes 8191 moves. The fourteenth, of size 13, stays on pile 0, so each
        // round adds 8204 and 300 rounds print 2461200.
        total += t.moves + t.piles[0]->size;
    }
    std::printf("%lld\n", total);
}

// PolySendBench: eight shape kinds behind one virtual area (kind k answers
// size * (k + 1), the base size), weight inherited by all; the 16-wide
// round mixes eight class objects, each answering 3.
struct PolyShape {
    long long size = 0;
    int kind = 0;   // 0 the base, 1-7 the kinds, -1 a class object
    virtual ~PolyShape() = default;
    virtual long long area() const { return kind < 0 ? 3 : kind == 0 ? size : size * (kind + 1); }
    // Calls area again through the virtual call, so a round with weights dispatches twice for each
    // shape.
    long long weight() const { return area() + size; }
};

// Makes 16 shapes of sizes 1 to 16 whose kinds repeat with the given width, at most eight. At
// width 16 the first eight then become class objects, while sizes 9 to 16 keep kinds 0 to 7.
std::vector<PolyShape> polyShapes(int width) {
    std::vector<PolyShape> shapes(16);
    for (int i = 1; i <= 16; i++) {
        shapes[i - 1].size = i;
        shapes[i - 1].kind = (i - 1) % std::min(width, 8);
    }
    if (width == 16)
        for (int i = 0; i < 8; i++) shapes[i].kind = -1;
    return shapes;
}

long long polySum(const std::vector<PolyShape> &shapes, int n, bool withWeight) {
    long long acc = 0;
    for (int round = 1; round <= n; round++) {
        // At width 2 the areas add up to 64 + 2 * 72 = 208 and the sizes to 136, so a round with
        // weights adds 552. At width 16, without weights, it adds 24 + 492 = 516.
        for (const PolyShape &s : shapes) acc += s.area() + (withWeight ? s.weight() : 0);
        acc = mod(acc, 1000003);
    }
    return acc;
}

void polySendBench() {
    long long total = 0;
    for (int width : {2, 4, 8}) total += polySum(polyShapes(width), 200000, true);
    total += polySum(polyShapes(16), 200000, false);
    std::printf("%lld\n", total);
}

// Array copies as ArrayCopyBench makes them: copyFrom:to: of the whole
// and of the second half, and a Vector grown by appends.
void arrayCopyBench() {
    std::vector<long long> a(1000);
    for (int i = 0; i < 1000; i++) a[size_t(i)] = i + 1;
    long long sum = 0;
    for (int k = 1; k <= 10000; k++) {
        std::vector<long long> c(a.begin(), a.end());
        // The index runs through 0 to 999 ten times, adding 5005000 in all. The half copies add
        // 5000000 and the grown vectors 1000000, so the program prints 11005000.
        sum += c[size_t(mod(k, 1000))];
        std::vector<long long> d(a.begin() + 500, a.end());
        sum += (long long)d.size();
    }
    for (int k = 1; k <= 100; k++) {
        std::vector<long long> v;
        for (int i = 1; i <= 10000; i++) v.push_back(i);
        sum += (long long)v.size();
    }
    std::printf("%lld\n", sum);
}

// Vectors as VectorBench uses them: grown by appends from empty and from a
// reserved size, read and written by index, summed, mapped, copied whole
// and in half, scanned whole by removing every element equal to the first,
// the last, a middle and an absent value, and emptied from the front, at
// sizes from ten to ten thousand with the same number of elements at each.
long long vectorRound(long long n, long long k) {
    // For n = 10 and k = 1, v holds 2 to 11, with the sum 65. The steps below then add 195, 30,
    // 26, 33, 19 and 46, and the answer is 349.
    std::vector<long long> v;
    for (long long i = 1; i <= n; i++) v.push_back(i + k);
    std::vector<long long> w;
    w.reserve(size_t(n));
    for (long long e : v) w.push_back(e * 2);
    // Each element of w is now three times the one in v.
    for (size_t i = 0; i < size_t(n); i++) w[i] += v[i];
    long long sum = 0;
    for (long long e : w) sum += e;
    std::vector<long long> m;
    m.reserve(v.size());
    for (long long e : v) m.push_back(mod(e, 7));
    for (long long e : m) sum += e;
    std::vector<long long> a(w.begin(), w.end());
    // The second half begins at index n / 2. It must not be empty, since b[0] is read next; the
    // sizes used here are 10 and more.
    std::vector<long long> b(a.begin() + n / 2, a.end());
    sum += b[0] + (long long)b.size();
    std::vector<long long> c(a);
    sum += c[size_t(n - 1)];
    // The first, the last, an absent and a middle value. Elements start at k + 1 and are positive,
    // so -1 is never found and costs a full scan.
    for (long long x : {k + 1, k + n, -1LL, k + n / 2}) {
        auto kept = std::remove(v.begin(), v.end(), x);
        // std::remove only moves the kept elements forward and answers their new end, so the erase
        // is what shortens v. The value is added just when something was removed.
        if (kept != v.end()) v.erase(kept, v.end()), sum += x;
    }
    // Emptying moves an index along instead of erasing elements, so nothing is shifted.
    for (size_t front = 0; front < v.size(); front++) sum += v[front];
    return sum;
}
void vectorBench() {
    long long sum = 0;
    // Every size handles 400000 elements: 40000 rounds of 10, down to 40 rounds of 10000.
    for (long long n : {10, 100, 1000, 10000})
        for (long long k = 1; k <= 400000 / n; k++) sum = mod(sum + vectorRound(n, k), 1000003);
    std::printf("%lld\n", sum);
}

// Start-up alone: the engine's time for it is what every other program's
// time includes before its work begins.
void startBench() { std::printf("0\n"); }

// A return out of a method from inside a block, without exceptions, as the
// engine's return unwinds frames: the block records the answer in its home
// method's frame record, and each frame between answers whether a return is
// passing through it, which its caller then passes on at once.
struct Home {
    bool returned = false;
    long long value = 0;
};
// Runs the block, then reports whether it returned out of its home. It is kept out of line so that
// its frame really lies between the block and the home.
__attribute__((noinline)) bool again(Home &home, const std::function<void()> &block) {
    block();
    return home.returned;
}
__attribute__((noinline)) bool through(Home &home, const std::function<void()> &block) {
    if (again(home, block)) return true;
    return false;
}
// The shortest case: the home method runs the block itself. The block refers to home, which lives
// in this frame, so it must not outlive the call.
__attribute__((noinline)) long long answer(long long x) {
    Home home;
    std::function<void()> block = [&home, x] { home.value = x, home.returned = true; };
    block();
    return home.returned ? home.value : 0;
}
// The same return from two frames further down, passing from again to through and then to here.
// The temporary std::function lasts until the whole condition has been evaluated.
__attribute__((noinline)) long long deep(long long x) {
    Home home;
    if (through(home, [&home, x] { home.value = x, home.returned = true; })) return home.value;
    return 0;
}
void nonLocalReturnBench() {
    long long acc = 0;
    for (long long i = 1; i <= 2000000; i++) acc = mod(acc + answer(i), 1000003);
    for (long long i = 1; i <= 1000000; i++) acc = mod(acc + deep(i), 1000003);
    std::printf("%lld\n", acc);
}

// A proxy that forwards by name: each send looks its selector up in the
// target's table, as a doesNotUnderstand: forwarding with perform: does.
struct Counter { long long total = 0; };
using CounterMethod = long long (*)(Counter &, const std::vector<long long> &);
void proxyBench() {
    std::unordered_map<std::string, CounterMethod> methods{
        {"add:", [](Counter &c, const std::vector<long long> &args) { return c.total = mod(c.total + args[0], 1000003); }}};
    Counter target;
    volatile const char *selector = "add:";
    long long acc = 0;
    for (long long i = 1; i <= 5000000; i++) {
        std::vector<long long> args{i};
        // Builds the key and the argument vector afresh for each send, then hashes and compares to
        // find the method. The table holds just add:, and at() would throw for another name. The
        // totals run 1, 3, 6 while acc runs 1, 4, 10.
        acc = mod(acc + methods.at(std::string(const_cast<const char *>(selector)))(target, args), 1000003);
    }
    std::printf("%lld\n", acc);
}

// Decimal digits of a number in base 10^9 words, most significant first.
std::string decimalText(const std::vector<unsigned> &words) {
    // The top word is printed without leading zeros and fixes the length; the words must not be
    // empty.
    std::string s = std::to_string(words.back());
    char buf[16];
    // Lower words are padded to nine digits, or their inner zeros would be lost: the words 5 and
    // 12 give 12000000005. The test decrements i after comparing, so the unsigned index ends at 0
    // without wrapping.
    for (size_t i = words.size() - 1; i-- > 0;) std::snprintf(buf, sizeof buf, "%09u", words[i]), s += buf;
    return s;
}
void largePrintBench() {
    std::vector<unsigned> f{1};   // base 10^9, least significant first
    for (unsigned long long i = 1; i <= 3000; i++) {
        unsigned long long carry = 0;
        // Multiplies the whole number by i in place, lowest word first. A word is below 10^9 and i
        // at most 3000, so the product and carry fit easily in 64 bits.
        for (unsigned &w : f) {
            unsigned long long cur = w * i + carry;
            // The carry comes from cur, not from w, which has just been cut down to its remainder.
            w = unsigned(cur % 1000000000), carry = cur / 1000000000;
        }
        // What is left over becomes a new top word. Nothing is pushed when the carry is 0, so no
        // leading zero word arises.
        for (; carry; carry /= 1000000000) f.push_back(unsigned(carry % 1000000000));
    }
    long long sum = 0;
    // 3000 factorial has 9131 digits, so the ten conversions add 91310. The numbers just above
    // 2^62 below have 19 digits each and add 1900000.
    for (int k = 1; k <= 10; k++) sum += (long long)decimalText(f).size();
    for (unsigned long long i = 1; i <= 100000; i++) sum += (long long)std::to_string((1ull << 62) + i).size();
    std::printf("%lld\n", sum);
}

void hashBench() {
    long long acc = 0;
    for (long long i = 1; i <= 2000000; i++) {
        long long h = (i * 1103515245 + 12345) & 0xFFFFFFFF;
        // The masks keep h to 32 bits. The multiplier is below 2^27, so the product stays under
        // 2^59 and cannot overflow the signed type.
        h = ((h ^ (h >> 16)) * 0x45D9F3B) & 0xFFFFFFFF;
        acc = mod(acc + mod(h, 1000), 1000003);
    }
    std::printf("%lld\n", acc);
}

// The shortest text that reads back, laid out as Double printString lays
// it out (plain from 0.001 below 10^7, else digit, fraction, exponent); the
// values here are positive and finite.
std::string doubleText(double x) {
    char buf[40];
    *std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::scientific).ptr = 0;
    // Collects the digits without the point; the exponent after the e is read separately. 1250
    // arrives as 1.25e+03 and gives the digits 125 and the exponent 3.
    std::string d;
    const char *p = buf;
    for (; *p != 'e'; ++p)
        if (*p != '.') d += *p;
    int e = std::atoi(p + 1);
    while (d.size() > 1 && d.back() == '0') d.pop_back();
    // 12500000 becomes 1.25E7. A single digit gets a zero after the point, so ten million becomes
    // 1.0E7.
    if (e < -3 || e >= 7) return d.substr(0, 1) + "." + (d.size() > 1 ? d.substr(1) : "0") + "E" + std::to_string(e);
    // For 0.00125 the exponent is -3, so two zeros go before the digits.
    if (e < 0) return "0." + std::string(size_t(-e - 1), '0') + d;
    // All digits lie before the point, and zeros fill up to it: digits 12 with exponent 3 give
    // 1200.0.
    if (d.size() <= size_t(e) + 1) return d + std::string(size_t(e) + 1 - d.size(), '0') + ".0";
    return d.substr(0, size_t(e) + 1) + "." + d.substr(size_t(e) + 1);
}
void doublePrintBench() {
    long long sum = 0;
    double x = 1.0 / 3.0;
    // The products grow to about 66667 and the quotients shrink to about 0.0000017, so both the
    // plain and the exponent layouts are used.
    for (int i = 1; i <= 200000; i++) sum += (long long)(doubleText(x * i).size() + doubleText(x / i).size());
    std::printf("%lld\n", sum);
}

// CollisionBench: 240 craft of four kinds over 1000 frames; moves filed by
// grid square, tested pairwise within a square, colliding craft gathered,
// positions kept in an ordered map by call sign.
struct CdVec { double x, y; };
CdVec operator+(CdVec a, CdVec b) { return {a.x + b.x, a.y + b.y}; }
CdVec operator-(CdVec a, CdVec b) { return {a.x - b.x, a.y - b.y}; }
CdVec operator*(CdVec a, double s) { return {a.x * s, a.y * s}; }
double dot(CdVec a, CdVec b) { return a.x * b.x + a.y * b.y; }

struct CdBody {
    int sign;
    CdVec pos, vel;
    virtual ~CdBody() = default;
    virtual double radius() const = 0;
    virtual void advance(int frame) = 0;
    // Moves by d and reflects off the walls at 0 and 400, turning the velocity with the position:
    // -3 becomes 3 and 405 becomes 395. One reflection per axis suffices only while a step is
    // shorter than the field.
    void step(CdVec d) {
        double x = pos.x + d.x, y = pos.y + d.y, vx = vel.x, vy = vel.y;
        if (x < 0.0) { x = 0.0 - x; vx = 0.0 - vx; }
        if (x > 400.0) { x = 800.0 - x; vx = 0.0 - vx; }
        if (y < 0.0) { y = 0.0 - y; vy = 0.0 - vy; }
        if (y > 400.0) { y = 800.0 - y; vy = 0.0 - vy; }
        pos = {x, y};
        vel = {vx, vy};
    }
};
struct CdPlane : CdBody {
    double radius() const override { return 2.0; }
    void advance(int) override { step(vel); }
};
struct CdHeli : CdBody {
    double radius() const override { return 3.0; }
    void advance(int frame) override {
        // Turns the vertical direction before the move, so the new course already applies to this
        // frame.
        if (frame % 16 == 0) vel = {vel.x, 0.0 - vel.y};
        step(vel);
    }
};
struct CdBalloon : CdBody {
    double radius() const override { return 4.0; }
    // Only the step is halved; vel keeps its full value, or the balloon would slow down frame by
    // frame.
    void advance(int) override { step(vel * 0.5); }
};
struct CdDrone : CdBody {
    double radius() const override { return 1.5; }
    void advance(int) override {
        // Both components are computed from the old velocity before it is replaced. This turns the
        // course slightly and lengthens the vector by a factor of the root of 1.0001 per frame,
        // about 5% over the run.
        vel = {vel.x + vel.y * 0.01, vel.y - vel.x * 0.01};
        step(vel);
    }
};
struct CdMotion { CdBody *body; CdVec from, to; };

// Treats b as standing still and finds the moment t in the frame when a is nearest, clamped to 0
// to 1. With a going from (0,0) to (10,0) and b resting at (5,3), t is 0.5 and the squared
// distance 9, so two planes with radii adding up to 4 collide.
bool collides(const CdMotion &a, const CdMotion &b) {
    CdVec p = a.from - b.from;
    CdVec v = (a.to - a.from) - (b.to - b.from);
    double vv = dot(v, v);
    // Equal motions leave the distance constant, so any t would do; 0 avoids dividing by zero.
    double t = vv == 0.0 ? 0.0 : (0.0 - dot(p, v)) / vv;
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    CdVec d = p + v * t;
    double r = a.body->radius() + b.body->radius();
    return dot(d, d) <= r * r;
}

void collisionBench() {
    long long seed = 1;
    auto random = [&] { seed = mod(seed * 75 + 74, 65537); return seed; };
    std::vector<std::unique_ptr<CdBody>> bodies;
    for (int k = 0; k <= 239; k++) {
        // Each draw has a statement of its own, because the order of the draws decides the course
        // of the whole simulation. The first two are 149 and 11249, which give x = 14.9 and y =
        // 324.9.
        double px = double(mod(random(), 4000)) / 10.0;
        double py = double(mod(random(), 4000)) / 10.0;
        double vx = double(mod(random(), 200) - 100) / 50.0;
        double vy = double(mod(random(), 200) - 100) / 50.0;
        std::unique_ptr<CdBody> b;
        switch (k % 4) {
        case 0: b = std::make_unique<CdPlane>(); break;
        case 1: b = std::make_unique<CdHeli>(); break;
        case 2: b = std::make_unique<CdBalloon>(); break;
        default: b = std::make_unique<CdDrone>(); break;
        }
        b->sign = k;
        b->pos = {px, py};
        b->vel = {vx, vy};
        bodies.push_back(std::move(b));
    }
    std::map<int, CdVec> tree;
    long long total = 0, distinct = 0;
    for (int frame = 1; frame <= 1000; frame++) {
        std::vector<CdMotion> motions;
        // Every craft moves before any pair is tested, so all tests see motions of the same frame.
        for (auto &b : bodies) {
            CdVec from = b->pos;
            b->advance(frame);
            motions.push_back({b.get(), from, b->pos});
            tree[b->sign] = b->pos;
        }
        std::unordered_map<long long, std::vector<const CdMotion *>> cells;
        // The squares keep pointers into motions, so filing may begin only when that vector has
        // stopped growing.
        for (const CdMotion &m : motions) {
            double r = m.body->radius();
            // A motion is filed in each square of 20 that its path's bounding box touches, widened
            // by the craft's radius. Two colliding craft therefore share at least one square, and
            // testing within squares misses none.
            long long i0 = (long long)std::floor((std::min(m.from.x, m.to.x) - r) / 20.0);
            long long i1 = (long long)std::floor((std::max(m.from.x, m.to.x) + r) / 20.0);
            long long j0 = (long long)std::floor((std::min(m.from.y, m.to.y) - r) / 20.0);
            long long j1 = (long long)std::floor((std::max(m.from.y, m.to.y) + r) / 20.0);
            // Both indices lie between -1 and 20, far less than 7919 apart, so no two squares get
            // the same key.
            for (long long i = i0; i <= i1; i++)
                for (long long j = j0; j <= j1; j++) cells[i * 7919 + j].push_back(&m);
        }
        std::unordered_set<const CdBody *> hit;
        for (auto &[key, list] : cells)
            for (size_t i = 0; i < list.size(); i++)
                for (size_t j = i + 1; j < list.size(); j++)
                    if (collides(*list[i], *list[j])) {
                        // A pair that shares several squares is counted once for each of them,
                        // while the set holds each craft once per frame. Both are plain counts, so
                        // the map's order has no effect.
                        total++;
                        hit.insert(list[i]->body);
                        hit.insert(list[j]->body);
                    }
        distinct += (long long)hit.size();
    }
    long long check = 0;
    for (auto &b : bodies) check += (long long)tree[b->sign].x + (long long)tree[b->sign].y;
    // A checksum, not separate fields: check can reach 240 * 800 = 192000 and carry into the
    // digits of distinct.
    std::printf("%lld\n", total * 1000000000 + distinct * 100000 + check + (long long)tree.size());
}

// JsonBench: a JSON text of 120 records written once, read back 50 times
// into maps, vectors and numbers, each reading walked for a checksum.
struct JsonValue {
    // Null is the default kind and false the default flag, so the reader has nothing more to set
    // for those words.
    enum Kind { Null, Bool, Number, Text, List, Object } kind = Null;
    long long number = 0;
    bool flag = false;
    std::string text;
    std::vector<std::unique_ptr<JsonValue>> list;
    std::unordered_map<std::string, std::unique_ptr<JsonValue>> object;
};

// A recursive-descent reader with one position, at, that each method leaves just past what it has
// read. It keeps a reference to the text, which must outlive it. Errors end the process, so
// callers need not test for failure.
struct JsonReader {
    const std::string &in;
    size_t at = 0;
    explicit JsonReader(const std::string &s) : in(s) {}
    // Answers -1 at the end of the text. The cast keeps bytes from 0x80 up from turning negative
    // and looking like the end.
    int current() const { return at < in.size() ? (unsigned char)in[at] : -1; }
    void skipWhite() { while (current() == ' ' || current() == '\t') at++; }
    static void fail(const char *what) { std::fprintf(stderr, "JSON: %s expected\n", what); std::exit(1); }
    void expect(const char *word) {
        for (const char *p = word; *p; p++, at++)
            if (current() != *p) fail(word);
    }
    // Chooses by the first character that is not white. Whatever matches no case goes to number,
    // which reports an error unless it finds a digit.
    std::unique_ptr<JsonValue> value() {
        skipWhite();
        auto v = std::make_unique<JsonValue>();
        switch (current()) {
        case '{': object(*v); break;
        case '[': array(*v); break;
        case '"': v->kind = JsonValue::Text; v->text = string(); break;
        case 't': expect("true"); v->kind = JsonValue::Bool; v->flag = true; break;
        case 'f': expect("false"); v->kind = JsonValue::Bool; break;
        case 'n': expect("null"); break;
        default: v->kind = JsonValue::Number; v->number = number(); break;
        }
        return v;
    }
    // Called with at on the opening brace. After a comma another key is required, so a trailing
    // comma is an error; a repeated key replaces the earlier value.
    void object(JsonValue &v) {
        v.kind = JsonValue::Object;
        at++;
        skipWhite();
        if (current() == '}') { at++; return; }
        for (;;) {
            skipWhite();
            std::string key = string();
            skipWhite();
            if (current() != ':') fail(":");
            at++;
            v.object[key] = value();
            skipWhite();
            if (current() != ',') break;
            at++;
        }
        if (current() != '}') fail("}");
        at++;
    }
    void array(JsonValue &v) {
        v.kind = JsonValue::List;
        at++;
        skipWhite();
        if (current() == ']') { at++; return; }
        for (;;) {
            v.list.push_back(value());
            skipWhite();
            if (current() != ',') break;
            at++;
        }
        if (current() != ']') fail("]");
        at++;
    }
    // Takes the bytes up to the next quote as they stand; a backslash has no special meaning.
    std::string string() {
        if (current() != '"') fail("string");
        size_t start = ++at;
        while (current() != '"') {
            if (current() < 0) fail("\"");
            at++;
        }
        // The length uses the position of the closing quote, and the increment then steps past it.
        // For "id" at position 0, start is 1, the length is 2 and at ends at 4.
        return in.substr(start, at++ - start);
    }
    // Reads whole numbers only and stops at the first character that is not a digit.
    long long number() {
        bool negative = current() == '-';
        if (negative) at++;
        if (current() < '0' || current() > '9') fail("value");
        long long n = 0;
        while (current() >= '0' && current() <= '9') n = n * 10 + (current() - '0'), at++;
        return negative ? -n : n;
    }
};

void jsonBench() {
    std::string text = "[ ";
    for (int i = 1; i <= 120; i++) {
        if (i > 1) text += ", ";
        text += "{\"id\": " + std::to_string(i) + ", \"name\": \"item" + std::to_string(i) +
                "\", \"tags\": [\"red\", \"green\", \"b" + std::to_string(i % 7) + "\"], \"price\": " +
                std::to_string(mod(i * 37, 1000) - 500) + ", \"nested\": {\"ok\": " + (i % 3 == 0 ? "true" : "false") +
                ", \"none\": null, \"depth\": [1, [2, [3]]]}}";
    }
    text += " ]";
    long long total = 0;
    for (int round = 1; round <= 50; round++) {
        JsonReader reader(text);
        std::unique_ptr<JsonValue> doc = reader.value();
        long long sum = 0;
        for (auto &d : doc->list) {
            // The lookups below use [], which would insert a null pointer for a missing key and
            // then follow it. They rely on every record having all its fields.
            auto &o = d->object;
            // Record 1 gives 1 - 463 + 5 + 3 = -454. Its ok is false, none adds 1 and the outer
            // list of depth adds 2, so it ends at -451.
            sum += o["id"]->number + o["price"]->number + (long long)o["name"]->text.size() +
                   (long long)o["tags"]->list.size();
            auto &nested = o["nested"]->object;
            if (nested["ok"]->flag) sum += 1000;
            if (nested["none"]->kind == JsonValue::Null) sum += 1;
            sum += (long long)nested["depth"]->list.size();
        }
        total += sum;
    }
    std::printf("%lld\n", total + (long long)text.size());
}

struct Twin { const char *name; void (*run)(); };
const Twin twins[] = {
    {"SendBench", sendBench}, {"FibBench", fibBench}, {"LoopBench", loopBench},
    {"BlockBench", blockBench}, {"AllocBench", allocBench}, {"CollectionBench", collectionBench},
    {"FloatBench", floatBench}, {"BankBench", bankBench}, {"NBodyBench", nbodyBench},
    {"SurvivorBench", survivorBench}, {"BlockMakeBench", blockMakeBench}, {"TowersBench", towersBench},
    {"PolySendBench", polySendBench},
    {"ArrayCopyBench", arrayCopyBench}, {"NonLocalReturnBench", nonLocalReturnBench}, {"ProxyBench", proxyBench},
    {"LargePrintBench", largePrintBench}, {"HashBench", hashBench},
    {"DoublePrintBench", doublePrintBench}, {"CollisionBench", collisionBench},
    {"JsonBench", jsonBench}, {"VectorBench", vectorBench}, {"StartBench", startBench},
};

} // namespace

// Needs exactly one argument that equals a name in the table. Anything else prints the usage line
// and exits with 2, so a caller can tell a wrong name from a finished run.
int main(int argc, char **argv) {
    for (const Twin &t : twins)
        if (argc == 2 && std::strcmp(argv[1], t.name) == 0) {
            t.run();
            return 0;
        }
    std::fprintf(stderr, "usage: st_twins BENCHMARK\n");
    return 2;
}
