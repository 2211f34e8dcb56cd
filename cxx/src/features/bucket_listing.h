// Listing the run's bucket folder into its image list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlow {

// Lists the bucket folder of the run's minio record with its client in the
// client's JSON form (bucket_listing_argv), keeps the images, archives and
// videos (with `feature_lists` the stored feature lists instead), at most
// num_images of them when that is set, writes them to tmp_dir/files.txt and
// appends them to `list` through the list reader. 0 on success; 1 when the
// client failed or its listing is not what it prints (run_error_flag set),
// or nothing was listed.
int list_cloud_files(std::vector<std::wstring>& list, bool feature_lists);

// Calls `each` with every object key of the client's JSON listing
// `output`, in its order, one at a time (no key is held after its call): for
// S3 the array of keys (null for none), for mc its entries of type "file"
// (an entry whose status is not "success" fails the listing). False with
// `why` for any other text (keys before the fault were given).
bool for_listed_keys(std::string_view output, bool mc_format, const std::function<void(const std::string&)>& each,
                     std::string& why);

// The keys of for_listed_keys, gathered.
bool listed_keys(const std::string& output, bool mc_format, std::vector<std::string>& keys, std::string& why);

// Picks, key by key in the listing's order, the names the run reads: at
// most num_images when that is set; a key not under `prefix` is left out
// with a warning, the others kept by keep_listed_name.
class ListedNames {
public:
    ListedNames(std::string prefix, bool feature_lists) : prefix_(std::move(prefix)), feature_lists_(feature_lists) {}
    // True when the run reads `key` (and it is counted).
    bool take(const std::string& key);

private:
    std::string prefix_;
    bool feature_lists_;
    uint64_t taken_ = 0;
};

// ListedNames over a list of keys.
std::vector<std::string> listed_names(const std::vector<std::string>& keys, const std::string& prefix,
                                      bool feature_lists);

// The listed name is one the run reads: an image, archive or video by its
// suffix, or with `feature_lists` a stored feature list.
bool keep_listed_name(const std::string& name, bool feature_lists);

}  // namespace tarnlow
