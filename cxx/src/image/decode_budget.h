// The memory of the images being decoded at once, bounded across workers.
//
// Each worker holds a share of the budget for the image it decodes and keeps
// it while it keeps that image's pixels (until its next image). A worker
// whose image does not fit beside the others' shares drops its own pixels
// and waits; an image larger than the whole budget is refused. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace tarnlow {

// Bytes an image of `pixels` takes decoded (up to `samples` samples of
// `bytes_per_sample` each; a pixel has at most 4 once decoded, a decoder may
// hold more on the way) together with the 8-bit three-channel copy the steps
// after decoding make of it.
uint64_t decode_bytes_needed(uint64_t pixels, int bytes_per_sample, int samples = 4);

// Takes `bytes` of the budget (max_decode_memory_mb) for the calling thread,
// in place of the share it held. Waits while the other threads' shares leave
// too little, calling `drop_pixels` once before the first wait (the thread's
// kept pixels no longer count). False, without waiting, when `bytes` exceed
// the whole budget; the thread then holds nothing.
bool hold_decode_memory(uint64_t bytes, const std::function<void()>& drop_pixels);

// Counts `bytes` for the calling thread without waiting (an image whose size
// only decoding told).
void count_decode_memory(uint64_t bytes);

// Gives the calling thread's share back.
void release_decode_memory();

// Bytes held by all threads now.
uint64_t decode_memory_held();

}  // namespace tarnlow
