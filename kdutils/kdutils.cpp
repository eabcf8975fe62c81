// kdutils: shared utilities of the sync client (records, folder scan, path rules, MD5,
// configuration, system helpers). The library logs nothing.
#include "kdutils/kdutils.h"

kdutils::kdutils() = default;

kdutils::~kdutils() = default;

kdutils& kdutils::operator=(const kdutils& /*other*/) {
    return *this;
}
