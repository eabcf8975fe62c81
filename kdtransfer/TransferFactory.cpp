/*
 * Creates the library's ITransfer object: ITransConstructor, the functor given to the
 * kdlib_wrapper instantiated here, asks the factory for type 0, so it never yields the null that
 * other types get.
 */
#include "kdtransfer/TransferFactory.h"

#include "kdtransfer/normalTransfer.h"

ITransfer* CTransferFactory::create(int type) {
    if (type == 0)
        return new normalTransfer();
    return nullptr;
}

ITransfer* ITransConstructor::operator()() const {
    return CTransferFactory::create(0);
}

// The one instantiation of the process-wide holder of the transfer object.
template class kdlib_wrapper<ITransfer, ITransConstructor>;

kdtransfer::kdtransfer() = default;
kdtransfer::~kdtransfer() = default;
kdtransfer& kdtransfer::operator=(const kdtransfer&) = default;

kdtrans_wrapper& kdtrans_wrapper::operator=(const kdtrans_wrapper&) = default;
