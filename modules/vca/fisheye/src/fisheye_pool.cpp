/*
 * fisheye_pool.cpp - the row-splitting worker pool.
 *
 * Principle of operation:
 *   1. The pool is a function-local static, so it is built once, thread-safely, on the
 *      first multithreaded frame, and its destructor (at unload or exit) stops and joins
 *      every worker.
 *   2. A job publishes (proc, context, rows, slice count) and bumps a generation number;
 *      worker k takes slice k+1, the caller slice 0. Slices are fixed by the row count and
 *      the slice count only, and each row is written by exactly one thread, so the output
 *      does not depend on timing.
 *   3. The caller waits until every worker has reported its slice done. Jobs never overlap:
 *      a second caller that cannot take the job lock at once does its rows alone.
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

    // Runs a job split into dwSlices slices (at most workers() + 1); false when busy.
    bool tryRun(uint32_t dwRows, uint32_t dwSlices, TFisheyeRowsProc proc, void* ctx) {
        std::unique_lock<std::mutex> job(m_jobMutex, std::try_to_lock);
        if (!job.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_proc = proc;
            m_ctx = ctx;
            m_dwRows = dwRows;
            m_dwSlices = dwSlices;
            m_dwPending = dwSlices - 1;
            ++m_generation;
        }
        m_cvWork.notify_all();
        runSlice(0, dwRows, dwSlices, proc, ctx);
        std::unique_lock<std::mutex> lk(m_mutex);
        m_cvDone.wait(lk, [this] { return m_dwPending == 0; });
        return true;
    }

    static void runSlice(uint32_t k, uint32_t rows, uint32_t slices, TFisheyeRowsProc proc,
                         void* ctx) {
        const uint64_t first = uint64_t(rows) * k / slices;
        const uint64_t end = uint64_t(rows) * (k + 1) / slices;
        if (end > first) proc(ctx, uint32_t(first), uint32_t(end));
    }

private:
    void workerLoop(uint32_t k) {
        uint64_t seen = 0;
        for (;;) {
            TFisheyeRowsProc proc;
            void* ctx;
            uint32_t rows, slices;
            {
                std::unique_lock<std::mutex> lk(m_mutex);
                m_cvWork.wait(lk, [&] { return m_bStop || m_generation != seen; });
                if (m_bStop) return;
                seen = m_generation;
                if (k + 1 >= m_dwSlices) continue;  // not needed for this job
                proc = m_proc;
                ctx = m_ctx;
                rows = m_dwRows;
                slices = m_dwSlices;
            }
            runSlice(k + 1, rows, slices, proc, ctx);
            {
                std::lock_guard<std::mutex> lk(m_mutex);
                if (--m_dwPending == 0) m_cvDone.notify_one();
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
    uint32_t m_dwRows = 0, m_dwSlices = 0, m_dwPending = 0;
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
