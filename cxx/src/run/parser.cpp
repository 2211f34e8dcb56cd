#include "run/parser.h"

namespace tarnlow {

std::vector<nn_param_entry> nnf_param_entries;

// Placeholders until the parameter strings are parsed: nothing is applied.
void split_params(const char*, std::vector<nn_param_entry>& out) { out.clear(); }
int parse_params(const std::string&) { return 0; }
int validate_nnf_params(std::vector<nn_param_entry>&) { return 0; }
int parse_bounding_box_param(const std::string&) { return 0; }

}  // namespace tarnlow
