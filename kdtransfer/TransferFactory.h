#pragma once

// The factory of transfer implementations, and the library's two marker classes.

#include "kdtransfer/ITransfer.h"
#include "kdtransfer/kdtransfer_global.h"

class KDTRANSFER_EXPORT CTransferFactory {
public:
    CTransferFactory() = default;
    ~CTransferFactory() = default;
    CTransferFactory(const CTransferFactory&) = default;
    CTransferFactory& operator=(const CTransferFactory&) = default;

    // Type 0: a new normalTransfer; any other type: null. The caller owns the object.
    static ITransfer* create(int type);
};

// Module class of the transfer library; it has no data and no behaviour.
class KDTRANSFER_EXPORT kdtransfer {
public:
    kdtransfer();
    ~kdtransfer();
    kdtransfer(const kdtransfer&) = default;
    kdtransfer& operator=(const kdtransfer&);
};

// Marker class of the library's singleton holders; it has no data.
class KDTRANSFER_EXPORT kdtrans_wrapper {
public:
    kdtrans_wrapper& operator=(const kdtrans_wrapper&);
};
