/*
 * Turns a best-first list of nearest-neighbour edges into two CSV files in the work folder. Edges
 * whose distance passes threshold go to the similarity file, and the tail of the list, from the
 * position outlier_position finds, goes to the outliers file. save_similarity_outliers finds that
 * position, opens both files, writes headers, works out the shift added to each source index, then
 * hands each qualifying edge to similarity_writer. The writer checks bounds, builds the row text
 * and writes it. Counts gathered in the loop feed log_summary after both files are closed.
 * Behaviour depends on globals such as run_mode, store_int, threshold and lower_threshold.
 */
#include "analysis/similarity.h"

#include <cerrno>
#include <cmath>

#include "core/check.h"
#include "core/commands.h"
#include "core/escaping.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/progress.h"
#include "core/settings.h"
#include "features/stored_features.h"
#include "inputs/bucket_object.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Tallies for the summary. identical and nearly exclude each other, while above and outliers are
// counted on their own, so one edge can add to three fields. Self edges are skipped before any
// counting.
struct edge_counts {
    uint64_t identical = 0;  // distance >= 0.99
    uint64_t nearly = 0;     // 0.98 <= distance < 0.99
    uint64_t above = 0;      // distance > threshold
    uint64_t outliers = 0;   // at or after the outlier position
};

// Where the outliers start: the edges from `loc` on are the lowest
// lower_threshold share, at least the last edge. An empty list has no
// outlier position (loc 0 = size, nothing is an outlier).
int outlier_position(const std::vector<knn_edge>& top_k, uint64_t& loc_out) {
    const uint64_t n = top_k.size();
    loc_out = n;
    if (n == 0) return 0;
    // Worked example with 10 edges: lower_threshold 0.2 gives share 0.8, wanted 8 and loc 8, so
    // edges 8 and 9 are outliers. lower_threshold 1 gives loc 0, and every edge is an outlier.
    const double share = 1.0 - static_cast<double>(lower_threshold);
    const double wanted = static_cast<double>(n) * share;
    const int64_t loc = static_cast<int64_t>(std::ceil(wanted));
    // This holds only while lower_threshold lies in [0, 1], which the caller checks before
    // calling.
    TL_CHECK_TEXT(loc >= 0 && static_cast<uint64_t>(loc) <= n, "loc >= 0 && loc <= top_k.size()");
    // loc equal to n is moved to n - 1, so at least the last edge is an outlier. For example,
    // lower_threshold 0.05 with 10 edges gives wanted 9.5, which ceils to 10 and becomes 9.
    loc_out = static_cast<uint64_t>(loc) == n ? n - 1 : static_cast<uint64_t>(loc);
    if (loc_out < n) {
        log_message(LOG_DEBUG,
                    "Replacing lower threshold %f with position %lld top_k.size() %lld loc pos: %f last pos: %f %f %f\n",
                    static_cast<double>(lower_threshold), static_cast<long long>(loc_out),
                    static_cast<long long>(n), static_cast<double>(top_k[loc_out].distance),
                    static_cast<double>(top_k[n - 1].distance), share, wanted);
    }
    return 0;
}

// With append the similarity file is opened in binary append mode, so earlier rows stay; otherwise
// it goes through the wide-path write opener.
File open_similarity_file(const std::wstring& path, bool append) {
    if (append) return File(open_binary(safe_convert(path), "a"));
    return File(open_file_for_write_w(path, false));
}

// Takes the error number as an argument because the caller captures errno right after the open,
// before logging can change it. Returns 1 so the caller can return the result directly.
int report_open_failure(const std::wstring& path, int err) {
    log_message(LOG_ERROR, "Failed to open output file %s with error %s\n", safe_convert(path).c_str(),
                system_error_text(err).c_str());
    return 1;
}

// The shift added to every `from`: test_correction_offset beyond the index
// bound, or in run mode 7 the index bound itself (the query is numbered after
// the index rows).
int from_shift(uint64_t index_bound, const char* query_image, uint64_t& shift) {
    shift = 0;
    // In search mode the query row is numbered after every index row, so the index must not be
    // empty and a query name must be given.
    if (run_mode == RUN_SEARCH) {
        TL_CHECK_TEXT(index_bound > 0, "num_images > 0");
        TL_CHECK(query_image);
        shift = index_bound;
        return 0;
    }
    // Outside search mode, test_correction_offset 1500 with index_bound 1000 gives shift 500. An
    // offset of 1000 or less is rejected, and an offset below 1 leaves shift 0.
    if (test_correction_offset >= 1) {
        if (static_cast<uint64_t>(test_correction_offset) <= index_bound) {
            report_failure("Invalid argument", "Error: test correction offset %d is smaller than num_images %llu\n",
                           test_correction_offset, static_cast<unsigned long long>(index_bound));
            return 1;
        }
        shift = static_cast<uint64_t>(test_correction_offset) - index_bound;
        log_message(LOG_DEBUG, "test_correction_offset %d actual_test_correction %llu\n", test_correction_offset,
                    static_cast<unsigned long long>(shift));
    }
    return 0;
}

// Bounds of a similarity row's names; the neighbour is checked against the
// list itself too, which may be shorter than the bound.
int check_similarity_row(uint64_t from, uint64_t to, const std::vector<std::wstring>& names, uint64_t name_bound) {
    // With stored features and a test folder, from may reach into the test rows. It is therefore
    // bounded by the augmented row count of both sets and by the names list rather than by
    // name_bound.
    if (run_mode == RUN_NNF_SEARCH_STORED_FEATURES && !test_dir.empty()) {
        const uint64_t m = static_cast<uint64_t>(max_augmentations);
        TL_CHECK_CMP_AS(num_images_test * m + num_images * m, >, from,
                        "num_images_test*max_augmentations+num_images*max_augmentations", "from");
        TL_CHECK_CMP_AS(names.size(), >, from, "image_file_paths.size()", "from");
    } else {
        // Here from may equal name_bound, whereas to must stay strictly below it.
        TL_CHECK_CMP_AS(name_bound, >=, from, "image_file_paths_size", "from");
    }
    TL_CHECK_CMP_AS(name_bound, >, to, "image_file_paths_size", "to");
    TL_CHECK_TEXT(to < names.size(), "to < image_file_paths.size()");
    return 0;
}

int check_outlier_row(uint64_t from, uint64_t to, const std::vector<std::wstring>& names, uint64_t name_bound) {
    // In search mode from is the query's number past the index rows, and no bound is checked for
    // either side here.
    if (run_mode == RUN_SEARCH) return 0;
    TL_CHECK_CMP_AS(name_bound, >, from, "image_file_paths_size", "from");
    TL_CHECK_CMP_AS(name_bound, >, to, "image_file_paths_size", "to");
    TL_CHECK_TEXT(to < names.size(), "to < image_file_paths.size()");
    return 0;
}

// The two CSV-quoted names of a row; bucket objects are named by their
// local copies.
int row_names(uint64_t from, uint64_t to, const std::vector<std::wstring>& names, const char* query_image,
              std::string& file1, std::string& file2) {
    // In search mode from lies past the names list, so the query's own name is used and
    // names[from] is not read.
    if (run_mode == RUN_SEARCH) {
        file1 = query_image;
    } else {
        TL_CHECK_TEXT(names.size() > from, "image_file_paths.size() > from");
        file1 = safe_convert(output_image_name(names[from]));
    }
    file2 = safe_convert(output_image_name(names[to]));
    TL_CHECK_TEXT(!file1.empty(), "file1 != EMPTY_STRING");
    TL_CHECK_TEXT(!file2.empty(), "file2 != EMPTY_STRING");
    // This is only a debug note; the row is still written.
    if (run_mode != RUN_NNF_SEARCH_IMAGE_DIR && run_mode != RUN_NNF_SEARCH_STORED_FEATURES &&
        run_mode != RUN_SEARCH && file1 == file2) {
        log_message(LOG_DEBUG, "Found same file twice %llu %llu %s %s\n", static_cast<unsigned long long>(from),
                    static_cast<unsigned long long>(to), file1.c_str(), file2.c_str());
    }
    // Quoting comes after the emptiness checks and the same-file comparison, so both see the
    // unquoted names.
    csv_quote(file1);
    csv_quote(file2);
    return 0;
}

void format_row(std::string& line, const std::string& a, const std::string& b, const knn_edge& e,
                bool cluster_columns) {
    // 96 bytes hold two 20-digit numbers, the longest %f of a float (47 characters), three commas,
    // CRLF and the terminator.
    char tail[96];
    if (cluster_columns) {
        std::snprintf(tail, sizeof tail, ",%llu,%llu,%f\r\n", static_cast<unsigned long long>(e.cluster_from),
                      static_cast<unsigned long long>(e.cluster_to), static_cast<double>(e.distance));
    } else {
        std::snprintf(tail, sizeof tail, ",%f\r\n", static_cast<double>(e.distance));
    }
    // assign reuses the buffer of line, which the writer keeps across rows.
    line.assign(a);
    line += ',';
    line += b;
    line += tail;
}

// Percent of total, or 0 when the total is zero or negative; for example, 50 of 1000 edges gives
// 5.0.
double share_of(uint64_t count, double total) { return total > 0 ? static_cast<double>(count) * 100.0 / total : 0.0; }

void log_summary(const edge_counts& c, uint64_t index_bound, int k, float min_sim, float max_sim) {
    // The reference count assumes k - 1 edges per indexed image: 1000 images with k 11 give 10000
    // edges. With k of 1 or less the total is not positive, so every share reads 0.
    const double edges = static_cast<double>(index_bound) * static_cast<double>(k - 1);
    log_message(LOG_INFO, "Total time took %ld ms\n", static_cast<long>((clock_ticks() - run_start_ticks) / 10000));
    log_message(LOG_INFO,
                "Found a total of %llu fully identical images (d>%.3f), which are %.2f %% of total graph edges\n",
                static_cast<unsigned long long>(c.identical), 0.99, share_of(c.identical, edges));
    log_message(LOG_INFO,
                "Found a total of %llu nearly identical images(d>%.3f), which are %.2f %% of total graph edges\n",
                static_cast<unsigned long long>(c.nearly), 0.98, share_of(c.nearly, edges));
    log_message(LOG_INFO,
                "Found a total of %llu above threshold images (d>%.3f), which are %.2f %% of total graph edges\n",
                static_cast<unsigned long long>(c.above), static_cast<double>(threshold), share_of(c.above, edges));
    log_message(LOG_INFO,
                "Found a total of %llu outlier images         (d<%.3f), which are %.2f %% of total graph edges\n",
                static_cast<unsigned long long>(c.outliers), static_cast<double>(lower_threshold),
                share_of(c.outliers, edges));
    log_message(LOG_INFO, "Min similarity found %.3f max similarity %.3f\n", static_cast<double>(min_sim),
                static_cast<double>(max_sim));
    // Only the first cc threshold is compared with the smallest similarity.
    if (!ccthreshold.empty() && min_sim > ccthreshold[0]) {
        log_message(LOG_WARNING,
                    "It is recommended to set cc_threshold to a value lower then %.2f otherwise there will be no "
                    "connected components. Currently cc_threshold is set to %.4f\n",
                    static_cast<double>(min_sim), static_cast<double>(ccthreshold[0]));
    }
}

// Everything one call writes, kept together so the row loop stays small.
struct similarity_writer {
    // Borrowed from the caller, which must keep the list alive while the writer is used.
    const std::vector<std::wstring>& names;
    // Passed to image_number for rows written by number; may be null.
    const std::vector<uint64_t>* numbers;
    uint64_t name_bound;
    bool cluster_columns;
    const char* query_image;
    // Both file handles are borrowed from the caller's File objects, which close them after the
    // loop.
    std::FILE* sim;
    std::FILE* out;
    // Becomes false at the first failed write and stays false, so the loop goes on and the failure
    // is reported once both files are closed.
    bool write_ok = true;
    // Row text, reused for every row so its storage is kept.
    std::string line;

    // Writes the rows of one edge; `from` is already shifted.
    int write_edge(const knn_edge& e, uint64_t from, bool similar, bool outlier) {
        // With store_int 1, rows carry numbers instead of names, so the name bound checks are
        // skipped.
        if (store_int == 1) {
            std::string a = std::to_string(image_number(numbers, from));
            std::string b = std::to_string(image_number(numbers, e.to));
            format_row(line, a, b, e, cluster_columns);
        } else {
            // Each file's bound check runs only when the row goes to that file. A failed check
            // returns 1 and stops the whole save.
            if (similar && check_similarity_row(from, e.to, names, name_bound) != 0) return 1;
            if (outlier && check_outlier_row(from, e.to, names, name_bound) != 0) return 1;
            std::string a, b;
            if (row_names(from, e.to, names, query_image, a, b) != 0) return 1;
            format_row(line, a, b, e, cluster_columns);
        }
        // write_text is called before write_ok is tested, so later rows are still attempted after
        // a failed write. Swapping the operands would skip them.
        if (similar) write_ok = write_text(sim, line) && write_ok;
        if (outlier) write_ok = write_text(out, line) && write_ok;
        return 0;
    }
};

}  // namespace

int save_similarity_outliers(const std::vector<knn_edge>& top_k, int k, float min_sim, float max_sim,
                             const std::string& similarity_name, const std::string& outliers_name,
                             const std::vector<std::wstring>& names, uint64_t name_bound, uint64_t index_bound,
                             bool no_summary, bool cluster_columns, const char* query_image, bool append,
                             const std::vector<uint64_t>* numbers) {
    // outlier_position relies on this range to keep its position between 0 and the list size.
    TL_CHECK_TEXT(lower_threshold >= 0 && lower_threshold <= 1, "lower_threshold >= 0 && lower_threshold <= 1");
    uint64_t loc = 0;
    if (outlier_position(top_k, loc) != 0) return 1;

    const std::wstring sim_path = output_file_path(similarity_name);
    File sim = open_similarity_file(sim_path, append);
    // errno is saved before log_message, which may change it, so report_open_failure gets the
    // error from the open.
    const int sim_error = errno;
    log_message(LOG_DEBUG, "Going to print top_k of len %lld to %s\n", static_cast<long long>(top_k.size()),
                safe_convert(sim_path).c_str());
    if (!sim) return report_open_failure(sim_path, sim_error);
    const std::string& filename_outliers = outliers_name;
    TL_CHECK(!filename_outliers.empty());
    TL_CHECK_TEXT(!work_dir.empty(), "work_dir != EMPTY_STRING");
    const std::wstring out_path = output_file_path(outliers_name);
    // The outliers file is always opened fresh, even when the similarity file is appended to.
    File out(open_file_for_write_w(out_path, false));
    if (!out) return report_open_failure(out_path, errno);

    const char* header = cluster_columns ? "from,to,cluster_from,cluster_to,distance" : "from,to,distance";
    // When appending, neither header is written. Because of the &&, the outliers header is not
    // attempted once the similarity header fails.
    if (!append && !(write_text_line(sim.get(), header) && write_text_line(out.get(), header))) {
        log_message(LOG_ERROR, "Failed to write output file %s\n", safe_convert(sim_path).c_str());
        return 1;
    }
    uint64_t shift = 0;
    // Computed after both files are open, so a failure here leaves them holding only their
    // headers.
    if (from_shift(index_bound, query_image, shift) != 0) return 1;

    // Cosine similarities must lie within [-1, 1], with a small margin for rounding.
    const bool cosine = distance_funcname == "cosine";
    similarity_writer w{names, numbers, name_bound, cluster_columns, query_image, sim.get(), out.get(), true, {}};
    edge_counts counts;
    // e is the position in the full list, self edges included, and the outlier test compares it
    // with loc directly.
    for (uint64_t e = 0; e < top_k.size(); e++) {
        const knn_edge& edge = top_k[e];
        const uint64_t from = edge.from + shift;
        const uint64_t to = edge.to;
        // to is not shifted and must be an index row; only from is moved past the index.
        TL_CHECK_CMP_AS(to, <, index_bound, "to", "num_images");
        // Self edges are neither counted nor written, but they still take a position, so they can
        // change which edges fall at or after loc.
        if (from == to) {
            log_message(LOG_DEBUG, "Found from=to %llu with run_mode %d\n", static_cast<unsigned long long>(to),
                        run_mode);
            continue;
        }
        const double distance = edge.distance;
        if (cosine) TL_CHECK(distance >= -1.0001 && distance <= 1.0001);
        // Larger values mean closer images here. 0.99 and above counts as identical, and 0.98 up
        // to 0.99 as nearly identical, whatever threshold is.
        if (distance >= 0.99) counts.identical++;
        else if (distance >= 0.98) counts.nearly++;
        const bool similar = distance > static_cast<double>(threshold);
        const bool outlier = e >= loc;
        counts.above += similar ? 1 : 0;
        counts.outliers += outlier ? 1 : 0;
        // An edge that is both above threshold and an outlier is written to both files.
        if ((similar || outlier) && w.write_edge(edge, from, similar, outlier) != 0) return 1;
    }
    // Both closes run before the check, so the second file is closed even when the first close
    // fails.
    const bool sim_closed = sim.close();
    const bool out_closed = out.close();
    if (!w.write_ok || !sim_closed || !out_closed) {
        log_message(LOG_ERROR, "Failed to write output file %s\n", safe_convert(sim_path).c_str());
        return 1;
    }
    if (!no_summary) log_summary(counts, index_bound, k, min_sim, max_sim);
    // In verbose mode, the result of printing the first five similarity rows becomes the return
    // value.
    if (!verbose) return 0;
    log_message(LOG_INFO, "\n\nExample similar files\n");
    return print_file_head(sim_path, 5);
}

}  // namespace tarnlow
