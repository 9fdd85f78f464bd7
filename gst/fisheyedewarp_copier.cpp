/*
 * fisheyedewarp_copier.cpp - frame copies shared between the calling thread and one
 * helper thread.
 */
#include "fisheyedewarp_copier.h"

#include <algorithm>
#include <system_error>

#include "fisheyedewarp_formats.h"

namespace {

// Copies smaller than this are not worth waking the helper for.
constexpr size_t kSharedBytes = size_t(1) << 20;
// About this many bytes a band: enough bands for the two threads to even out.
constexpr size_t kBandBytes = size_t(256) << 10;

}  // namespace

// Setting m_bQuit under the lock before notifying lets a helper blocked in m_wake see it in its
// wait predicate and leave. join then waits for any band it is still copying. When no helper was
// ever started, joinable is false and nothing waits.
TFrameCopier::~TFrameCopier() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_bQuit = true;
    }
    m_wake.notify_all();
    if (m_helper.joinable()) m_helper.join();
}

// Only the first call tries to create the thread. Later calls just report whether it exists, so a
// failed start is never retried and every later large copy runs on the caller alone.
bool TFrameCopier::startHelper() {
    if (m_bTried) return m_helper.joinable();
    m_bTried = true;
    try {
        m_helper = std::thread([this] { helperLoop(); });
    } catch (const std::system_error&) {
        return false;  // the caller copies alone
    }
    return true;
}

// Band b covers rows b * bandRows onward, and the last band takes what is left. Example: 480 rows
// at 2560 bytes give bandRows 102 and 5 bands, so band 4 starts at row 408 with min(102, 72) = 72
// rows.
void TFrameCopier::copyBand(const TJob& job, uint32_t band) const {
    const size_t y0 = size_t(band) * job.bandRows;
    const size_t rows = std::min(job.bandRows, job.rows - y0);
    uint8_t* dst = job.dst + job.dstPitch * y0;
    const uint8_t* src = job.src + job.srcPitch * y0;
    if (job.opaque)
        fisheyeCopyRowsOpaque(dst, job.dstPitch, src, job.srcPitch, job.rowBytes / 4, rows);
    else
        fisheyeCopyRows(dst, job.dstPitch, src, job.srcPitch, job.rowBytes, rows);
}

// A claim succeeds only while the high half still equals gen and the low half is below bands. A
// failed compare_exchange_weak reloads next, and the loop retries with it. The thread whose
// fetch_add completes the last band notifies under m_lock, so the waiter in copy, which checks the
// count under that lock, cannot miss it.
void TFrameCopier::work(const TJob& job, uint32_t gen) {
    uint64_t next = m_next.load(std::memory_order_relaxed);
    for (;;) {
        if (uint32_t(next >> 32) != gen || uint32_t(next) >= job.bands) return;
        if (!m_next.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) continue;
        copyBand(job, uint32_t(next));
        if (m_done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.bands) {
            std::lock_guard<std::mutex> l(m_lock);
            m_finished.notify_all();
        }
        next = m_next.load(std::memory_order_relaxed);
    }
}

// seen is the last generation this thread ran, so each new job wakes it once. The job is copied
// out under the lock and worked on unlocked. A helper that wakes after the caller has taken every
// band finds no claimable band, and work returns at once.
void TFrameCopier::helperLoop() {
    uint32_t seen = 0;
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        m_wake.wait(l, [&] { return m_bQuit || m_uGen != seen; });
        if (m_bQuit) return;
        seen = m_uGen;
        const TJob job = m_Job;
        l.unlock();
        work(job, seen);
        l.lock();
    }
}

void TFrameCopier::copy(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                        size_t rowBytes, size_t rows, bool opaque) {
    TJob job{dst, src, dstPitch, srcPitch, rowBytes, rows, 0, 0, opaque};
    // Fewer than 2 rows, under 1 MiB, or no helper: the whole frame is one band copied here.
    if (rows < 2 || rowBytes * rows < kSharedBytes || !startHelper()) {
        job.bandRows = rows, job.bands = 1;
        copyBand(job, 0);
        return;
    }
    // Rows longer than 256 KiB give one row per band. For example, 280000-byte rows give bandRows
    // 1, so 5 rows make 5 bands.
    job.bandRows = std::max<size_t>(1, kBandBytes / rowBytes);
    job.bands = uint32_t((rows + job.bandRows - 1) / job.bandRows);
    uint32_t gen;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Generation, job, done count and m_next are all reset before the helper is woken. A
        // helper that sees the new m_uGen therefore reads this job's description.
        gen = ++m_uGen;
        m_Job = job;
        m_done.store(0, std::memory_order_relaxed);
        m_next.store(uint64_t(gen) << 32, std::memory_order_release);
    }
    m_wake.notify_one();
    // The caller takes bands too and then waits only for bands already claimed, because unclaimed
    // ones it takes itself.
    work(job, gen);
    // Bands the helper took are finished before the copy counts as done.
    std::unique_lock<std::mutex> l(m_lock);
    m_finished.wait(l, [&] { return m_done.load(std::memory_order_acquire) == job.bands; });
}
