// The second half of do_main: from the opened model to the run's result.
#pragma once

#include "core/output_lists.h"

namespace tarnlow {

// Opens the model when the run mode needs it. 0 on success.
int open_model();

// Lists or loads the input, opens the crop and thumbnail lists the run
// writes, runs the pool, stores and analyses. The run's result.
int run_mode_road(OutputLists& lists);

}  // namespace tarnlow
