/*
 * fisheyedewarp_copier.h - frame copies shared between the calling thread and one helper
 * thread.
 *
 * A frame copy is memory-bound and runs while the engine's worker threads are idle, so a
 * large one is cut into bands of rows that the caller and a helper thread take in turn.
 * The caller never waits for a band the helper has not started: on a busy machine, where
 * the helper wakes late, the caller takes every band itself. The helper is started on the
 * first large copy; when it cannot be started the caller copies alone.
 */
#ifndef VCA_GST_FISHEYEDEWARP_COPIER_H
#define VCA_GST_FISHEYEDEWARP_COPIER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class TFrameCopier {
public:
    TFrameCopier() = default;
    ~TFrameCopier();
    TFrameCopier(const TFrameCopier&) = delete;
    TFrameCopier& operator=(const TFrameCopier&) = delete;

    /* fisheyeCopyRows (opaque false) or fisheyeCopyRowsOpaque with rowBytes / 4 pixels a
     * row (opaque true), over both threads when the frame is large. One copy at a time:
     * the caller serialises its calls. */
    void copy(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
              size_t rowBytes, size_t rows, bool opaque);

private:
    struct TJob {
        uint8_t* dst;
        const uint8_t* src;
        size_t dstPitch, srcPitch, rowBytes, rows, bandRows;
        uint32_t bands;
        bool opaque;
    };

    bool startHelper();
    void helperLoop();
    // Takes and copies bands of the job of generation gen until none is left.
    void work(const TJob& job, uint32_t gen);
    void copyBand(const TJob& job, uint32_t band) const;

    std::mutex m_lock;
    std::condition_variable m_wake, m_finished;
    std::thread m_helper;
    bool m_bTried = false, m_bQuit = false;
    TJob m_Job{};
    uint32_t m_uGen = 0;  // the job's generation, under m_lock
    // Generation (high half) and next band (low half): a band is taken by moving the low
    // half on while the generation still matches, so a late helper never takes a band of
    // a later job with an earlier job's description.
    std::atomic<uint64_t> m_next{0};
    std::atomic<uint32_t> m_done{0};  // bands of the current job copied
};

#endif /* VCA_GST_FISHEYEDEWARP_COPIER_H */
