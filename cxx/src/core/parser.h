// The parameter strings: kelp_param (run settings), nnf_param (index
// settings) and the bounding-box string.
//
// All of these run on the host's thread while a run is set up, before any
// worker exists; they write the run settings in place.
#pragma once

#include <string>
#include <vector>

namespace tarnlow {

// One parsed "key=value" item.
struct nn_param_entry {
    std::string key;         // text before the last "="
    float value = 0.0f;      // 0 for the text keys
    std::string text_value;  // the text keys only (find_regex, tarnlow_ocr_lang)
    bool valid = false;
    // Why the value of a number key was not read (not valid then), such as
    // "\"abc\" is not a number"; the caller refuses the item naming its key.
    std::string problem;
};

// One parsed "key=v1|v2|..." item.
struct nn_param_list_entry {
    std::string key;
    std::vector<float> values;  // in order
    bool valid = false;
};

// The nnf_param items left for the index after validation.
extern std::vector<nn_param_entry> nnf_param_entries;

// Reads the number at the front of `text` as std::stof does (leading blanks
// skipped, longest number prefix, rest ignored, "." as decimal point).
// False when there is no number or it is out of the float range; `reason`
// then names the failure.
bool read_float_prefix(const std::string& text, float& value, const char*& reason);

// Reads the whole of `text` as one decimal number (leading blanks, "nan"
// and "inf" as std::stof reads them; no trailing text, no hexadecimal).
// False with `problem` set otherwise.
bool read_whole_float(const std::string& text, float& value, std::string& problem);

// Splits "k=v,k=v" into its items with a "=" (out is emptied first): valid
// ones, and those of a number key whose value is not a number, with their
// `problem`, which every caller refuses. An item
// "ccthreshold=a|b|..." is not returned: it replaces the ccthreshold list.
// 0; 1 (logged) when such an item is empty or holds a value that is not a
// finite number or twice the same value: the list is then left as it was.
int split_params(const char* text, std::vector<nn_param_entry>& out);
// One item "key=value"; invalid without "=" (no problem then) or when the
// value is not a whole number (with its problem).
nn_param_entry parse_nn_param(const std::string& item);
// One item "key=v1|v2|..."; invalid when a value is not a whole number.
nn_param_list_entry parse_float_list_param(const std::string& item);

// Applies kelp_param to the run settings. 0, or 1 when an item was refused
// (items before it stay applied, later ones are not looked at).
int parse_params(const std::string& text);
// Applies the index keys of nnf_param and keeps the others for the index.
// 0; -1 for a refused num_em_iter; 1 for any other refusal.
int validate_nnf_params(std::vector<nn_param_entry>& entries);
// Sets global_crop_box from "width=..,height=..,row_y=..,col_x=..", each
// key exactly once, and enable_bbox_crop to 3. 0, or 1 when refused.
int parse_bounding_box_param(const std::string& text);

}  // namespace tarnlow
