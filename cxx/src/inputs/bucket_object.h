// Where an object of the run's bucket is fetched from and where its local
// copy lives. Pure functions of the name, the run's minio record and tmp_dir.
#pragma once

#include <string>

namespace tarnlow {

struct cloud_object {
    std::string key;      // the object's key in the bucket
    std::string remote;   // what the client is given: "s3://bucket/key" or "alias/bucket/key"
    std::wstring local;   // the local copy: tmp_dir + "/" + key, folders kept
    std::string refusal;  // why the name cannot be fetched; empty when it can
};

// Resolves an entry of a bucket run's image list: a key as the listing
// printed it (S3 keys are whole, MinIO keys are below the listed folder), or
// a full "s3://bucket/key" or "minio://alias/bucket/key" path of a list file.
// A key that is empty, names a folder, holds a NUL, begins with "/" or has
// a ".." folder is refused (its copy could land outside tmp_dir), and so is
// a full path of another bucket.
cloud_object resolve_cloud_object(const std::wstring& name);

// The path of the object's local copy, which outputs name in a bucket run.
// A name already under tmp_dir, or one that names no object that may be
// fetched, is returned unchanged.
std::wstring cloud_local_path(const std::wstring& name);

// How outputs name a listed image: by its local copy in a bucket run
// (is_remote_fs), else as listed.
std::wstring output_image_name(const std::wstring& name);

}  // namespace tarnlow
