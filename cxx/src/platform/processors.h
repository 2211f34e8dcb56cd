// How many processors other work leaves to this process right now.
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

}  // namespace tarnlow
