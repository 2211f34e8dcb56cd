// The distance of a run: the one the caller gives, else the one of the
// stored index the run reuses, else cosine. A stored index is searched
// with the distance it was built with, never with another one.
#pragma once

#include <string>

namespace tarnlow {

// Sets distance_funcname before any work. `given` is do_main's distance
// argument, empty when the caller chose none. Runs that search a stored
// index (modes 3 and 4, every index of a set with nnf_load_multiple) take
// its distance when none is given and refuse another one (reported, 1);
// run mode 2 builds its index anew, with the distance given or else the
// one of the index it replaces. 0 when the run may go on.
int settle_distance(const std::string& given);

}  // namespace tarnlow
