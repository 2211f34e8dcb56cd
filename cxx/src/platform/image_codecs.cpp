/*
 * Loads OpenCV's image codec library with dlopen on the first call to any wrapper below, rather
 * than linking it, and looks up five functions in it by symbol name. The pointers found, or the
 * reason loading failed, go into one Codecs table that lives for the rest of the process. Each
 * public wrapper takes that table, which throws if loading failed, and forwards its arguments
 * unchanged. The static_asserts check at compile time that the header still declares each function
 * with the pointer types used here.
 */
#include "platform/image_codecs.h"

#include <dlfcn.h>
#include <stdexcept>

namespace tarnlow::codecs {
namespace {

using DecodeFn = cv::Mat(cv::InputArray, int);
using DecodeIntoFn = cv::Mat(cv::InputArray, int, cv::Mat*);
using ReadFn = cv::Mat(const std::string&, int);
using WriteFn = bool(const std::string&, cv::InputArray, const std::vector<int>&);
using EncodeFn = bool(const std::string&, cv::InputArray, std::vector<uchar>&, const std::vector<int>&);

// The header must still declare each function with exactly these types: the
// symbol names below encode the parameter types, the header the result type.
// (Unevaluated, so nothing is linked.)
static_assert(sizeof(static_cast<DecodeFn*>(&cv::imdecode)) > 0);
// The cast's target type picks which overload of imdecode is meant, so each of the two overloads
// is checked separately.
static_assert(sizeof(static_cast<DecodeIntoFn*>(&cv::imdecode)) > 0);
static_assert(sizeof(static_cast<ReadFn*>(&cv::imread)) > 0);
static_assert(sizeof(static_cast<WriteFn*>(&cv::imwrite)) > 0);
static_assert(sizeof(static_cast<EncodeFn*>(&cv::imencode)) > 0);

struct Codecs {
    DecodeFn* decode = nullptr;
    DecodeIntoFn* decode_into = nullptr;
    ReadFn* read = nullptr;
    WriteFn* write = nullptr;
    EncodeFn* encode = nullptr;
    std::string error;  // why loading failed; empty when every function was found
};

template <typename Fn>
Fn* resolve(void* library, const char* symbol, std::string& error) {
    // A missing symbol does not stop the loading: every lookup still runs, but only the first
    // missing name is kept in `error`, and the null pointer is stored in the table.
    void* address = ::dlsym(library, symbol);
    if (!address && error.empty()) error = std::string("missing ") + symbol;
    return reinterpret_cast<Fn*>(address);
}

// Loaded once per process and never unloaded (OpenCV keeps codec state).
Codecs load() {
    Codecs c;
    // RTLD_NOW resolves all of the library's references here, so a broken dependency fails now and
    // not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookup for
    // libraries loaded after it.
    void* library = ::dlopen(TARNLOW_IMGCODECS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror may return null, so a fixed text keeps `error` non-empty and the failure
        // visible.
        const char* why = ::dlerror();
        c.error = why ? why : "dlopen failed";
        return c;
    }
    c.decode = resolve<DecodeFn>(library, "_ZN2cv8imdecodeERKNS_11_InputArrayEi", c.error);
    c.decode_into = resolve<DecodeIntoFn>(library, "_ZN2cv8imdecodeERKNS_11_InputArrayEiPNS_3MatE", c.error);
    c.read = resolve<ReadFn>(library, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi",
                             c.error);
    c.write = resolve<WriteFn>(
        library,
        "_ZN2cv7imwriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayERKSt6vectorIiSaIiEE",
        c.error);
    c.encode = resolve<EncodeFn>(library,
                                 "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_"
                                 "11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE",
                                 c.error);
    return c;
}

const Codecs& codecs() {
    // The static is initialized once, even when several threads call at once. A failed load is
    // therefore never retried: every later call throws the same message.
    static const Codecs loaded = load();
    if (!loaded.error.empty()) {
        // The message is built by joining string literals, so TARNLOW_IMGCODECS_LIBRARY must
        // expand to a string literal.
        throw std::runtime_error("OpenCV's image codecs (" TARNLOW_IMGCODECS_LIBRARY ") cannot be loaded: " +
                                 loaded.error);
    }
    return loaded;
}

}  // namespace

// codecs() throws before any pointer is used, so a null entry left by a failed lookup is never
// called.
cv::Mat imdecode(cv::InputArray buf, int flags) { return codecs().decode(buf, flags); }

cv::Mat imdecode(cv::InputArray buf, int flags, cv::Mat* dst) { return codecs().decode_into(buf, flags, dst); }

cv::Mat imread(const std::string& path, int flags) { return codecs().read(path, flags); }

bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params) {
    return codecs().write(path, image, params);
}

bool imencode(const std::string& ext, cv::InputArray image, std::vector<uchar>& buf,
              const std::vector<int>& params) {
    return codecs().encode(ext, image, buf, params);
}

}  // namespace tarnlow::codecs
