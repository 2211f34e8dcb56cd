/*
 * Builds the report client's config, data and performance contexts and the usage tags from the
 * global run settings, the run counters and system_facts. Each builder returns a fresh value. The
 * callers pass one now_ticks to both the performance builder and the tags builder, and
 * runtime_seconds turns it into whole seconds since the run start.
 */
#include "reporting/usage_report.h"

#include <charconv>
#include <thread>

#include "core/escaping.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/system_facts.h"
#include "reporting/token_file.h"

namespace tarnlow {
namespace {

constexpr uint64_t kMillion = 1000000;

// The low 32 bits, as the report's int32 fields carry counts.
int32_t low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

const char* yes_no(bool flag) { return flag ? "yes" : "no"; }

// "%f" without the locale: always a "." and six decimals.
std::string fixed6(double value) {
    // For example, 2 gives "2.000000" whatever the process locale.
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return std::string(buf, result.ptr);
}

// The host name without the line end the hostname command leaves on it:
// the service drops tag values that hold a line break.
std::string server_name_tag() {
    // "node1\n" becomes "node1". Line ends are stripped from the end only, so a break inside the
    // name stays.
    std::string name = system_facts.server_name;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

void set(sentry_value& object, const char* key, sentry_value value) { object.set_by_key(key, std::move(value)); }

}  // namespace

// Ticks are 100 ns, so 10,000,000 make a second; integer division truncates, e.g. 25,000,000 ticks
// give 2.
int64_t runtime_seconds(int64_t now_ticks) { return (now_ticks - run_start_ticks.load()) / 10000000; }

sentry_value build_config_context() {
    // low32 cuts counts wider than 32 bits, e.g. 4,294,967,297 clusters are reported as 1.
    // ccthreshold reports only its first entry, or 0.0 when it is empty, and input_dir goes
    // through hide_url_credentials.
    sentry_value config = sentry_value_new_object();
    set(config, "run_mode", sentry_value_new_int32(run_mode));
    set(config, "d", sentry_value_new_int32(d));
    set(config, "k", sentry_value_new_int32(nearest_neighbors_k));
    set(config, "num_clusters", sentry_value_new_int32(low32(num_clusters)));
    set(config, "num_em_iter", sentry_value_new_int32(low32(num_em_iter)));
    set(config, "num_threads", sentry_value_new_int32(num_threads));
    set(config, "threshold", sentry_value_new_double(threshold));
    set(config, "ccthreshold", sentry_value_new_double(ccthreshold.empty() ? 0.0 : ccthreshold.front()));
    set(config, "lower_threshold", sentry_value_new_double(lower_threshold));
    set(config, "kelp_param", sentry_value_new_string(kelp_param));
    set(config, "nnf_param", sentry_value_new_string(nnf_param));
    set(config, "model_path", sentry_value_new_string(safe_convert(model_path)));
    set(config, "input_dir", sentry_value_new_string(hide_url_credentials(safe_convert(input_dir))));
    set(config, "work_dir", sentry_value_new_string(safe_convert(work_dir)));
    set(config, "install_path", sentry_value_new_string(safe_convert(install_path)));
    set(config, "verbose", sentry_value_new_bool(verbose != 0));
    return config;
}

// Counts are written by the host's thread between pool runs only; the
// flags that workers raise are read atomically.
sentry_value build_data_context() {
    // Keys come out in the order they are set here, since an object keeps its first-set order.
    sentry_value data = sentry_value_new_object();
    set(data, "num_images", sentry_value_new_int32(low32(num_images)));
    set(data, "num_images_test", sentry_value_new_int32(low32(num_images_test)));
    set(data, "is_minio", sentry_value_new_bool(minio.is_minio != 0));
    set(data, "is_s3", sentry_value_new_bool(minio.is_s3 != 0));
    set(data, "found_video", sentry_value_new_bool(found_video.load(std::memory_order_relaxed) != 0));
    set(data, "found_tar", sentry_value_new_bool(found_tar.load(std::memory_order_relaxed) != 0));
    set(data, "found_zip", sentry_value_new_bool(found_zip.load(std::memory_order_relaxed) != 0));
    return data;
}

sentry_value build_performance_context(int64_t now_ticks) {
    const system_facts_record& f = system_facts;
    // runtime_sec is narrowed straight to int32. The memory value is the total divided by a
    // million and then cut to its low 32 bits, e.g. 16,000,000,000 gives 16000.
    sentry_value perf = sentry_value_new_object();
    set(perf, "runtime_sec", sentry_value_new_int32(static_cast<int32_t>(runtime_seconds(now_ticks))));
    set(perf, "system_mem_mb", sentry_value_new_int32(low32(total_physical_memory() / kMillion)));
    set(perf, "cores", sentry_value_new_int32(static_cast<int32_t>(std::thread::hardware_concurrency())));
    set(perf, "disk_space", sentry_value_new_string(disk_free_text()));
    // The same facts also appear as tags, but CUDA is has_cuda here and is_cuda among the tags,
    // and the values here are booleans, not yes/no text.
    const std::pair<const char*, bool> flags[] = {
        {"has_cuda", f.has_cuda},   {"is_jupyter", f.is_jupyter}, {"is_colab", f.is_colab},
        {"is_ec2", f.is_ec2},       {"is_arm", f.is_arm},         {"is_docker", f.is_docker},
        {"is_google", f.is_google}, {"is_databricks", f.is_databricks}, {"is_sagemaker", f.is_sagemaker},
        {"is_wsl", f.is_wsl},
    };
    for (const auto& [key, flag] : flags) set(perf, key, sentry_value_new_bool(flag));
    return perf;
}

std::vector<std::pair<std::string, std::string>> build_usage_tags(int64_t now_ticks) {
    const system_facts_record& f = system_facts;
    // over_million tests num_images > 999,999, so 999,999 gives no and 1,000,000 gives yes.
    // unit_test alone uses True/False. runtime is the whole seconds in fixed6 form, e.g. 42 gives
    // "42.000000".
    return {
        {"is_ec2", yes_no(f.is_ec2)},
        {"is_google", yes_no(f.is_google)},
        {"is_jupyter", yes_no(f.is_jupyter)},
        {"is_colab", yes_no(f.is_colab)},
        {"is_databricks", yes_no(f.is_databricks)},
        {"is_docker", yes_no(f.is_docker)},
        {"is_wsl", yes_no(f.is_wsl)},
        {"is_arm", yes_no(f.is_arm)},
        {"is_cuda", yes_no(f.has_cuda)},
        {"server_name", server_name_tag()},
        {"unit_test", f.unit_test ? "True" : "False"},
        {"is_sagemaker", yes_no(f.is_sagemaker)},
        {"over_million", yes_no(num_images > kMillion - 1)},
        {"token", token},
        {"runtime", fixed6(static_cast<double>(runtime_seconds(now_ticks)))},
        {"device", f.device},
    };
}

}  // namespace tarnlow
