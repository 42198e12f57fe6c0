// The C++ twins of the Smalltalk benchmarks in bench/st/programs: the same
// computation, the same printed result.  st_twins NAME runs one.
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

long long fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

// Floored modulo, as Smalltalk's \\ (all operands here are non-negative).
long long mod(long long a, long long b) { long long r = a % b; return r < 0 ? r + b : r; }

void sendBench() {
    long long acc = 0;
    for (int i = 1; i <= 10000000; i++) acc = mod(acc * 7 + 3, 10007);
    std::printf("%lld\n", acc);
}

void fibBench() { std::printf("%lld\n", fib(32)); }

void loopBench() {
    long long sum = 0;
    for (long long i = 1; i <= 10000; i++)
        for (long long j = 1; j <= 1000; j++) sum = mod(sum + mod(i * j, 7), 1000003);
    std::printf("%lld\n", sum);
}

void blockBench() {
    long long k = 3, acc = 0;
    auto blk = [&](long long x) { return x + k; };
    for (int i = 1; i <= 10000000; i++) acc = mod(blk(acc), 1000);
    std::printf("%lld\n", acc);
}

void allocBench() {
    std::vector<std::vector<void *> *> keep(100, nullptr);
    for (int i = 1; i <= 10000000; i++) {
        auto *a = new std::vector<void *>(10);
        delete keep[size_t(mod(i, 100))];
        keep[size_t(mod(i, 100))] = a;
    }
    size_t total = 0;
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
        for (long long i = 1; i <= 100000; i++) sum += d[i];
    }
    std::printf("%lld\n", sum);
}

void floatBench() {
    int inside = 0;
    for (int py = 0; py <= 599; py++)
        for (int px = 0; px <= 599; px++) {
            double cr = double(px) * 3.0 / 600.0 - 2.0, ci = double(py) * 2.0 / 600.0 - 1.0;
            double zr = 0.0, zi = 0.0;
            int n = 0;
            while (n < 50 && zr * zr + zi * zi <= 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2.0 * zr * zi + ci;
                zr = t;
                n++;
            }
            if (n == 50) inside++;
        }
    std::printf("%d\n", inside);
}

struct Account {
    long long balance = 1000, transfers = 0;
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
        seed = mod(seed * 1103 + 12345, 65536);
        Account *from = accounts[size_t(mod(seed, 100))];
        seed = mod(seed * 1103 + 12345, 65536);
        Account *to = accounts[size_t(mod(seed, 100))];
        long long amount = mod(seed, 500);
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

struct Twin { const char *name; void (*run)(); };
const Twin twins[] = {
    {"SendBench", sendBench}, {"FibBench", fibBench}, {"LoopBench", loopBench},
    {"BlockBench", blockBench}, {"AllocBench", allocBench}, {"CollectionBench", collectionBench},
    {"FloatBench", floatBench}, {"BankBench", bankBench},
};

} // namespace

int main(int argc, char **argv) {
    for (const Twin &t : twins)
        if (argc == 2 && std::strcmp(argv[1], t.name) == 0) {
            t.run();
            return 0;
        }
    std::fprintf(stderr, "usage: st_twins BENCHMARK\n");
    return 2;
}
