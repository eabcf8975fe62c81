/*
 * Keeps an empty implementation object and gives null as its name.
 */
#include "kddb/CodecVfs.h"

namespace kddb {

struct CodecVfs::Impl {};

CodecVfs::CodecVfs(const QByteArray&) : m_impl(new Impl()) {}
CodecVfs::~CodecVfs() = default;

const char* CodecVfs::name() const {
    return nullptr;
}

}  // namespace kddb
