#include "search/search.h"

#include "run/log.h"

namespace tarnlow {
namespace {

int not_available(const char* what) {
    log_message(LOG_ERROR, "Error: %s is not available in this build\n", what);
    return 1;
}

}  // namespace

int init_search_impl(int, const char*, int, const char*, int, const char*, float) {
    return not_available("init_search");
}
int search_impl(const unsigned char*, unsigned int, int, const char*) { return not_available("search"); }
int vector_search_impl(const float*, int, int, const char*) { return not_available("vector_search"); }

}  // namespace tarnlow
