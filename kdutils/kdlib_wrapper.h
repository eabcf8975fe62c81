#pragma once

#include <boost/shared_ptr.hpp>
#include <mutex>

// Process-wide singleton holder shared across the libraries of the client.
//
// kdlib_wrapper<T, Cons>::getInstance() returns the one T of the process, created on the first
// call by a default-constructed Cons called with no arguments (Cons()() returns a new T* whose
// ownership passes to the holder). A null result leaves the holder empty; the next call tries
// again. The instance lives until the process ends. The holder adds no locking around the use
// of the instance: the instance guards its own state.
//
// One instance per process across shared libraries
// -----------------------------------------------
// All libraries are built with hidden visibility. If every library that includes this header
// instantiated the template itself, each would get its own hidden copy of the statics and so
// its own T. Therefore exactly one library, the owner of T, instantiates the template and
// exports the instantiation; every other library only imports it.
//
// In the owner's public header (T and Cons must be exported types, so that the
// instantiation can have default visibility):
//
//     class KDFILEMANAGE_EXPORT FileManage { ... };
//     extern template class KDFILEMANAGE_EXPORT kdlib_wrapper<FileManage, defaultCons<FileManage>>;
//
// In exactly one source file of the owner library, after including that header (the export
// attribute comes from the declaration above; repeating it here is an error):
//
//     template class kdlib_wrapper<FileManage, defaultCons<FileManage>>;
//
// Importers include the owner's public header and call getInstance(); the extern template
// declaration keeps them from instantiating their own copy, so the call, the mutex and the
// instance holder all resolve to the owner library.

// Creation policy that makes a T with its default constructor.
template <class T>
struct defaultCons {
    T* operator()() const { return new T(); }
};

template <class T, class Cons>
class kdlib_wrapper {
public:
    // The process-wide instance, created on first use; null while Cons creates none.
    // The pointer is not owned by the caller.
    static T* getInstance();

private:
    // Owns the instance from its creation until the process ends.
    static boost::shared_ptr<T> m_spInstance;
};

template <class T, class Cons>
boost::shared_ptr<T> kdlib_wrapper<T, Cons>::m_spInstance;

template <class T, class Cons>
T* kdlib_wrapper<T, Cons>::getInstance() {
    // A function-local static is initialised exactly once even when several threads make
    // their first call at the same time.
    static std::mutex m_mutex;
    std::lock_guard<std::mutex> locker(m_mutex);
    if (!m_spInstance) {
        T* created = Cons()();
        if (created) {
            m_spInstance.reset(created);
        }
    }
    return m_spInstance.get();
}
