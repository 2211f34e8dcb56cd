// The parameter strings: kelp_param (run settings), nnf_param (index
// settings) and the bounding-box string.
#pragma once

#include <string>
#include <vector>

namespace tarnlow {

// One parsed "key=value" item.
struct nn_param_entry {
    std::string key;
    float value = 0.0f;
    std::string text_value;  // the text keys only
    bool valid = false;
};

// The nnf_param items left for the index after validation.
extern std::vector<nn_param_entry> nnf_param_entries;

// Splits "k=v,k=v" into its valid items.
void split_params(const char* text, std::vector<nn_param_entry>& out);
// Applies kelp_param to the run settings. 0, or 1 when an item was refused.
int parse_params(const std::string& text);
// Applies the index keys; keeps the others for the index. 0, 1 or -1.
int validate_nnf_params(std::vector<nn_param_entry>& entries);
// Sets global_crop_box from "width=..,height=..,row_y=..,col_x=..". 0 or 1.
int parse_bounding_box_param(const std::string& text);

}  // namespace tarnlow
