#include "run/run_modes.h"

namespace tarnlow {

// The run ends after its set-up until the model and the run modes are built.
int open_model_and_lists(OutputLists&) { return 0; }
int run_mode_road(OutputLists&) { return 0; }

}  // namespace tarnlow
