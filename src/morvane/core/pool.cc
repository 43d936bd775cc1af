#include "morvane/core/pool.h"

// The pool's threading contract: each state shared between threads, who writes it, who reads
// it, and what orders the two.
//
// clang-format off
// | shared state | written by, when | read by | what orders the two |
// |---|---|---|---|
// | what the calling thread wrote before a call (the items' inputs) | the calling thread, before the call | the call's items, on any thread | the store of `job_` (sequentially consistent), which a worker loads before it runs any item of the job |
// | `job_`, and the `Job`'s fields | the calling thread: the job's fields, then `job_` = the job; `job_` = nullptr once its own work is done | workers, after counting themselves in `busy_` | sequential consistency with `busy_`: a worker's +1 of `busy_` then load of `job_`, against the caller's store of nullptr then load of `busy_`, leave one of the two seeing the other's write: either the worker finds no job, or the caller waits for it. Acquire and release would not be enough |
// | `busy_` | workers: +1 before they load `job_`, -1 after their work on it | the calling thread, which waits until it is 0 after withdrawing the job | as above; the -1 also hands the worker's writes (its items' results and failures) to the calling thread's load that sees 0, so a call's items have ended, and their writes are visible, when it returns |
// | `posted_` | the calling thread: +1 per call | workers: first before they count as started (no call is posted before then), then they watch it and sleep on it (futex) | the first read by the mutex `m_` of the start; then sequential consistency with `sleeping_` (below) |
// | `sleeping_` | workers: +1 before they sleep on `posted_`, -1 after | the calling thread, which wakes sleepers only when it is above 0 | sequentially consistent: the caller's +1 of `posted_` then load of `sleeping_`, against a worker's +1 of `sleeping_` then wait on `posted_`: either the caller sees the sleeper and wakes it, or the wait sees the new count and returns |
// | `Job::next` | every thread of a call (relaxed fetch_add) | the same | nothing is published through it: each block goes to the one thread that took its number; the data come with `job_`, the results go back with `busy_` |
// | `running_` | a calling thread: set at a call's start (compare-exchange, acquire), cleared at its end (release) | other calling threads | the clear's release and the set's acquire: a call starts after the previous one has ended; a call that finds it set runs alone on its own thread |
// | `start_`, `started_` | a starting worker (`start_`); the starting thread (`started_`), while the pool is made | the starting thread; calls (`started_`) | the mutex `m_` and `started_cv_`; `started_` is read by calls only once the pool is made (the function-local static's guard) |
// | `CallState`'s `halted_`, `stopped_`, `first_failure_` | any thread of the call (relaxed) | any thread of the call, before each item | none needed: they only keep items from starting, and an item that starts a little late changes no result; the calling thread reads them again after `busy_` reached 0 |
// | `CallState::error_` | the thread whose item, or poll, failed | the calling thread, after the call | its mutex, then `busy_` |
// | `worker_key`, `worker_key_made` | the thread that makes the pool, once, before any worker starts | any thread (`on_worker`) | `worker_key_made`'s release and acquire |
// clang-format on

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <absl/container/flat_hash_set.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvane::pool {

namespace {

/// A positive decimal integer ("+" allowed before the digits, nothing else), cut to kMaxThreads;
/// 0 for anything else.
size_t positive_count(const char* text) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = std::min(n * 10 + size_t(c - '0'), kMaxThreads + 1);  // saturates instead of overflowing
  }
  return std::min(n, kMaxThreads);
}

/// Stack of each worker thread.
constexpr size_t kWorkerStack = size_t(4) << 20;
/// Memory a starting worker must be able to allocate before it joins: what it then allocates on
/// its first items (its per-thread objects, the runtime's thread-local blocks) comes from there.
constexpr size_t kWorkerReserve = size_t(64) << 10;
/// Memory held back while the workers start, for the threads that run after them.
constexpr size_t kStartHeadroom = size_t(8) << 20;
/// Under an address-space limit, the workers take at most this share (1 / n) of the room that is
/// left when the pool starts; the work keeps the rest.
constexpr size_t kWorkersShareOfRoom = 4;
/// How long an idle worker watches for the next call before it sleeps: long enough for the next
/// step of a loop of calls, short enough not to take the processor from the calling thread's own
/// work between them (a 2 ms watch made the prover's build twice as slow on a busy machine).
constexpr auto kSpin = std::chrono::microseconds(20);

void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

/// Makes the C++ runtime's per-thread block (that of exceptions) now, while memory is there: the
/// runtime's library is loaded at run time, so the C library makes the block on first use, and
/// ends the process when it cannot. The call is pure, so its result is kept to make it happen.
void touch_exception_block() {
  static std::atomic<int> uncaught{0};
  uncaught.store(std::uncaught_exceptions(), std::memory_order_relaxed);
}

/// The same for the hash tables' library, whose inserts into a table past its smallest size read
/// a per-thread counter: a worker makes that block as it starts, with its reserve just freed.
void touch_hash_table_block() {
  absl::flat_hash_set<size_t> table;
  for (size_t k = 0; k < 64; ++k) table.insert(k);
  static std::atomic<size_t> size{0};
  size.store(table.size(), std::memory_order_relaxed);
}

/// The bytes of address space this process has mapped (its VmSize); nullopt when unreadable.
std::optional<size_t> mapped_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  size_t pages = 0;
  for (ssize_t k = 0; k < got && text[k] >= '0' && text[k] <= '9'; ++k) pages = pages * 10 + size_t(text[k] - '0');
  return pages * size_t(::sysconf(_SC_PAGESIZE));
}

/// The address space this process may still map under its limit (RLIMIT_AS): nullopt without a
/// limit, 0 when what is mapped cannot be read.
std::optional<size_t> address_space_room() {
  rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<size_t> mapped = mapped_bytes();
  if (!mapped || *mapped >= limit.rlim_cur) return 0;
  return size_t(limit.rlim_cur) - *mapped;
}

/// Each worker marks itself under this key, made before the first worker starts.
pthread_key_t worker_key;
std::atomic<bool> worker_key_made{false};

/// One call's blocks, handed out in index order to whichever thread asks next.
struct Job {
  void (*block)(void*, size_t);
  void* context;
  size_t nblocks;
  std::atomic<size_t> next{0};

  void work() {
    for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < nblocks;) block(context, b);
  }
};

/// The worker threads and the one call they serve at a time.
class Pool {
 public:
  explicit Pool(size_t wanted) {
    // The starting thread's own blocks first; then the workers start with some memory held back,
    // so that however many the address space allows, the threads running afterwards (this one
    // included) still find room for their next steps. Without that room no worker starts.
    touch_exception_block();
    touch_hash_table_block();
    if (!worker_key_made.load(std::memory_order_relaxed) && pthread_key_create(&worker_key, nullptr) == 0)
      worker_key_made.store(true, std::memory_order_release);
    if (void* headroom = std::malloc(kStartHeadroom)) {
      start_workers(wanted - 1);
      std::free(headroom);
    }
    size_ = 1 + started_;
  }

  size_t size() const { return size_; }

  void run(Job& job) {
    touch_exception_block();  // the calling thread's, before its items need memory
    // A call made while another runs (from one of its items, or from another thread) runs alone.
    bool idle = false;
    if (started_ == 0 || job.nblocks < 2 || !running_.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
      job.work();
      return;
    }
    // The calling thread takes the first block itself, so that it runs at least one (and its stop
    // poll with it) however fast the workers are.
    const size_t first = job.next.fetch_add(1, std::memory_order_relaxed);
    job_.store(&job);
    posted_.fetch_add(1);
    if (sleeping_.load() > 0) posted_.notify_all();
    job.block(job.context, first);
    job.work();
    // Workers count themselves in `busy_` before they look for the job, so once it is withdrawn
    // and none is counted, none can reach it any more.
    job_.store(nullptr);
    for (unsigned k = 0; busy_.load() != 0; ++k) {
      if (k < 1024)
        cpu_relax();
      else
        sched_yield();
    }
    running_.store(false, std::memory_order_release);
  }

 private:
  enum class Start { Pending, Ready, Failed };

  /// Starts up to `wanted` workers. Under an address-space limit they take at most a
  /// 1 / kWorkersShareOfRoom share of the room left now: each worker's cost (its stack, and the
  /// arena the C library's allocator may reserve for a thread that allocates, which is most of
  /// it) is measured as it starts, and the next one starts only while the largest cost met so far
  /// still fits. The first starts when its stack fits; a cost met then for the first time may
  /// pass the share by that one worker.
  void start_workers(size_t wanted) {
    const std::optional<size_t> room = address_space_room();
    if (!room) {
      while (started_ < wanted && start_worker()) {
      }
      return;
    }
    const size_t budget = *room / kWorkersShareOfRoom;
    size_t spent = 0, cost = kWorkerStack;
    while (started_ < wanted && spent + cost <= budget) {
      const std::optional<size_t> before = mapped_bytes();
      if (!before || !start_worker()) return;
      const std::optional<size_t> after = mapped_bytes();
      if (!after) return;
      const size_t took = *after > *before ? *after - *before : 0;
      spent += took;
      cost = std::max(cost, took);
    }
  }

  /// Starts one worker and waits until it is ready or has given up; false when it is not running.
  bool start_worker() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kWorkerStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Workers take no signals: those go to the threads of the program.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    {
      std::lock_guard lock(m_);
      start_ = Start::Pending;
    }
    pthread_t thread;
    const bool created = pthread_create(&thread, &attr, &Pool::main, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (!created) return false;
    std::unique_lock lock(m_);
    started_cv_.wait(lock, [&] { return start_ != Start::Pending; });
    if (start_ == Start::Failed) return false;
    ++started_;
    return true;
  }

  static void* main(void* self) {
    static_cast<Pool*>(self)->serve();
    return nullptr;
  }

  void serve() {
    // What the worker allocates on its own comes after this test, so that a worker that would run
    // out of memory there ends here instead, before it is counted. The libraries' per-thread
    // blocks are made right after the reserve is freed, from its memory.
    bool ready = false;
    // Read before the worker counts as started: no call is posted until then, so it sees the
    // first one however late it gets to run (read after, it could take the first post for one
    // already seen and sleep through that call).
    uint32_t seen = posted_.load();
    const bool marked = !worker_key_made.load(std::memory_order_acquire) || pthread_setspecific(worker_key, this) == 0;
    if (void* reserve = marked ? std::malloc(kWorkerReserve) : nullptr) {
      std::free(reserve);
      try {
        touch_exception_block();
        touch_hash_table_block();
        ready = true;
      } catch (const std::bad_alloc&) {
      }
    }
    {
      std::lock_guard lock(m_);
      start_ = ready ? Start::Ready : Start::Failed;
    }
    started_cv_.notify_all();
    if (!ready) return;
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (posted_.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until)
        for (int k = 0; k < 16; ++k) cpu_relax();
      if (posted_.load() == seen) {
        sleeping_.fetch_add(1);
        posted_.wait(seen);
        sleeping_.fetch_sub(1);
      }
      seen = posted_.load();
      busy_.fetch_add(1);
      if (Job* job = job_.load()) job->work();
      busy_.fetch_sub(1);
    }
  }

  size_t size_ = 1;
  size_t started_ = 0;
  std::atomic<bool> running_{false};  // a call is being served
  std::mutex m_;                      // guards start_
  std::condition_variable started_cv_;
  Start start_ = Start::Pending;     // of the worker being started
  std::atomic<Job*> job_{nullptr};   // the call being served
  std::atomic<uint32_t> posted_{0};  // calls posted so far
  std::atomic<int> busy_{0};         // workers that may be inside job_
  std::atomic<int> sleeping_{0};     // workers waiting for the next post
};

Pool& the_pool() {
  // Never destroyed: worker threads may still run while the process exits.
  static Pool* pool =
      new Pool(size_from(std::getenv("RAYON_NUM_THREADS"), std::getenv("RAYON_RS_NUM_CPUS"), available_cpus()));
  return *pool;
}

}  // namespace

size_t size_from(const char* rayon_num_threads, const char* rayon_rs_num_cpus, size_t cpus) {
  if (size_t n = positive_count(rayon_num_threads)) return n;
  if (size_t n = positive_count(rayon_rs_num_cpus)) return n;
  return std::clamp<size_t>(cpus, 1, kMaxThreads);
}

size_t available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t num_threads() { return the_pool().size(); }

bool on_worker() {
  return worker_key_made.load(std::memory_order_acquire) && pthread_getspecific(worker_key) != nullptr;
}

namespace detail {
void run_blocks(size_t nblocks, void (*block)(void*, size_t), void* context) {
  Job job{block, context, nblocks};
  the_pool().run(job);
}
}  // namespace detail

}  // namespace morvane::pool
