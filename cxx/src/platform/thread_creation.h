// Threads this process can start right now. libgomp ends the whole process
// ("libgomp: Thread creation failed") when it cannot start a thread of a
// team, so a team is sized to what can be started before it is asked for.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnlow {

// The stack an OMP_STACKSIZE value asks for, read as libgomp reads it: a
// decimal count, then B, K, M or G in either case (K when none), blanks
// around; nullopt for a value libgomp refuses (it keeps the default then).
std::optional<uint64_t> openmp_stack_size_of(const char* value);

// The stack of each thread libgomp starts, in bytes: OMP_STACKSIZE, else
// GOMP_STACKSIZE, else the process's default thread stack.
uint64_t openmp_thread_stack_bytes();

// How many of `wanted` threads with stacks of `stack_bytes` this process can
// start now: each is started and kept waiting until all have been tried, then
// ended. What bounds them (RLIMIT_NPROC with the threads the user already
// runs, a container's pids limit, the address space, the memory a stack
// needs) bounds the OpenMP runtime's alike.
int startable_threads(int wanted, uint64_t stack_bytes);

}  // namespace tarnlow
