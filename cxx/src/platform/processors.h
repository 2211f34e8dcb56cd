// How many processors other work leaves to this process right now, and the
// team a parallel step gets furthest with beside that work.
#pragma once

namespace tarnlow {

// The processors this process may run on (its affinity), at least 1.
int allowed_processors();

// What `idle_processors` makes of one look at the machine: `allowed` less
// the share of `runnable_elsewhere` threads (the runnable threads of the
// whole machine other than the caller) that falls on the `allowed` of its
// `online` processors, at least 1.
int idle_of(int allowed, int online, int runnable_elsewhere);

// The processors of this process's affinity that the runnable threads of
// other processes leave idle right now (/proc/loadavg less this process's
// own), the least busy of a few looks a fraction of a millisecond apart, at
// least 1; -1 when the machine cannot tell.
int idle_processors();

// The team of at most `wanted` threads that gets furthest through a step of
// many short parallel regions (each waits for its slowest thread) beside the
// `runnable_elsewhere` threads of other programs, counted as `idle_of` counts
// them: the idle processors where the others leave enough of them, else the
// whole team, which takes its share of the busy processors as a passive team
// does (with every processor busy a team of one got 1 / 1.56 of a team of 8).
int team_for_load(int wanted, int allowed, int online, int runnable_elsewhere);

// team_for_load with the machine's load right now (as `idle_processors` looks
// at it); `wanted` when the machine cannot tell.
int team_for_current_load(int wanted);

}  // namespace tarnlow
