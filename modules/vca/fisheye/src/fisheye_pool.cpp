/*
 * fisheye_pool.cpp - the row-splitting worker pool.
 *
 * Principle of operation:
 *   1. The pool is a function-local static, so it is built once, thread-safely, on the
 *      first multithreaded frame, and its destructor (at unload or exit) stops and joins
 *      every worker.
 *   2. A job publishes (proc, context, rows, chunk count) and bumps a generation number.
 *      The rows are cut into a few chunks per thread, fixed by the row count and the
 *      thread count; the caller and the workers that wake in time take chunks one at a
 *      time until none is left. Each row is written by exactly one thread with the same
 *      arithmetic whichever thread takes it, so the output does not depend on timing,
 *      and a worker that starts late (a busy machine) only leaves its chunks to others.
 *   3. When no chunk is left the caller closes the job and waits only for the workers
 *      that joined it; a worker waking after that leaves the job alone. Jobs never
 *      overlap: a second caller that cannot take the job lock at once does its rows alone.
 */
#include "fisheye_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<uint32_t> g_dwThreadsWanted{0};

// The machine's core count, or FISHEYE_THREADS when the environment sets it.
uint32_t defaultThreads() {
    static const uint32_t s_n = [] {
        if (const char* e = std::getenv("FISHEYE_THREADS")) {
            const long v = std::strtol(e, nullptr, 10);
            if (v >= 1 && v <= 64) return uint32_t(v);
        }
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1u : std::min(n, 64u);
    }();
    return s_n;
}

class TRowPool {
public:
    explicit TRowPool(uint32_t dwWorkers) {
        try {
            for (uint32_t k = 0; k < dwWorkers; ++k)
                m_threads.emplace_back([this, k] { workerLoop(k); });
        } catch (...) {
            // Fewer workers than asked (thread creation failed): jobs use those that run.
        }
    }

    ~TRowPool() {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_bStop = true;
        }
        m_cvWork.notify_all();
        for (std::thread& t : m_threads) t.join();
    }

    uint32_t workers() const { return uint32_t(m_threads.size()); }

    // Runs a job over dwThreads threads (at most workers() + 1); false when busy.
    bool tryRun(uint32_t dwRows, uint32_t dwThreads, TFisheyeRowsProc proc, void* ctx) {
        std::unique_lock<std::mutex> job(m_jobMutex, std::try_to_lock);
        if (!job.owns_lock()) return false;
        // A few chunks per thread, so that a thread that starts late (or runs slowly on
        // a busy machine) leaves its share to the others.
        const uint32_t chunks = std::min(dwRows, dwThreads * kChunksPerThread);
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_proc = proc;
            m_ctx = ctx;
            m_dwRows = dwRows;
            m_dwChunks = chunks;
            m_next.store(0, std::memory_order_relaxed);
            m_dwWanted = dwThreads - 1;
            m_dwActive = 0;
            m_bOpen = true;
            ++m_generation;
        }
        m_cvWork.notify_all();
        runChunks(proc, ctx, dwRows, chunks);
        // Closed: a worker that wakes from now on leaves this job alone; the caller waits
        // only for the workers that joined it.
        std::unique_lock<std::mutex> lk(m_mutex);
        m_bOpen = false;
        m_cvDone.wait(lk, [this] { return m_dwActive == 0; });
        return true;
    }

private:
    static constexpr uint32_t kChunksPerThread = 4;

    // Takes chunks of the open job until none is left. Chunk k covers rows
    // [rows * k / chunks, rows * (k + 1) / chunks), so each row is in exactly one.
    void runChunks(TFisheyeRowsProc proc, void* ctx, uint32_t rows, uint32_t chunks) {
        for (;;) {
            const uint32_t k = m_next.fetch_add(1, std::memory_order_relaxed);
            if (k >= chunks) return;
            const uint32_t first = uint32_t(uint64_t(rows) * k / chunks);
            const uint32_t end = uint32_t(uint64_t(rows) * (k + 1) / chunks);
            if (end > first) proc(ctx, first, end);
        }
    }

    void workerLoop(uint32_t k) {
        uint64_t seen = 0;
        for (;;) {
            TFisheyeRowsProc proc;
            void* ctx;
            uint32_t rows, chunks;
            {
                std::unique_lock<std::mutex> lk(m_mutex);
                m_cvWork.wait(lk, [&] { return m_bStop || m_generation != seen; });
                if (m_bStop) return;
                seen = m_generation;
                // Not needed for this job, or the job is already done.
                if (k >= m_dwWanted || !m_bOpen) continue;
                ++m_dwActive;
                proc = m_proc;
                ctx = m_ctx;
                rows = m_dwRows;
                chunks = m_dwChunks;
            }
            runChunks(proc, ctx, rows, chunks);
            {
                std::lock_guard<std::mutex> lk(m_mutex);
                if (--m_dwActive == 0) m_cvDone.notify_one();
            }
        }
    }

    std::vector<std::thread> m_threads;
    std::mutex m_jobMutex;  // one job at a time
    std::mutex m_mutex;
    std::condition_variable m_cvWork, m_cvDone;
    bool m_bStop = false;
    uint64_t m_generation = 0;
    TFisheyeRowsProc m_proc = nullptr;
    void* m_ctx = nullptr;
    uint32_t m_dwRows = 0, m_dwChunks = 0;
    uint32_t m_dwWanted = 0;  // workers the job may use
    uint32_t m_dwActive = 0;  // workers that joined the job and are still in it
    bool m_bOpen = false;     // the caller still takes chunks; workers may join
    std::atomic<uint32_t> m_next{0};  // the next chunk to take
};

TRowPool* pool() {
    static TRowPool s_pool(defaultThreads() > 1 ? defaultThreads() - 1 : 0);
    return &s_pool;
}

}  // namespace

void Fisheye_SetRenderThreads(uint32_t dwThreads) { g_dwThreadsWanted.store(dwThreads); }

uint32_t Fisheye_GetRenderThreads() {
    const uint32_t n = g_dwThreadsWanted.load();
    return n ? n : defaultThreads();
}

void Fisheye_ParallelRows(uint32_t dwRows, TFisheyeRowsProc proc, void* pContext) {
    uint32_t slices = std::min(Fisheye_GetRenderThreads(), dwRows);
    if (slices > 1) {
        TRowPool* p = pool();
        slices = std::min(slices, p->workers() + 1);
        if (slices > 1 && p->tryRun(dwRows, slices, proc, pContext)) return;
    }
    if (dwRows) proc(pContext, 0, dwRows);
}
