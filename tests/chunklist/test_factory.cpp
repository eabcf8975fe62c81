/*
 * Checks that the factory gives a normalTransfer for type 0 and null for 1 and -1, and that two
 * calls of the process-wide accessor return the same object.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kdtransfer/TransferFactory.h"
#include "kdtransfer/normalTransfer.h"

TEST(TransferFactory, TypeZeroIsTheNormalTransfer) {
    std::unique_ptr<ITransfer> t(CTransferFactory::create(0));
    ASSERT_NE(t, nullptr);
    EXPECT_NE(qobject_cast<normalTransfer*>(t.get()), nullptr);
    // Without a parent no QObject tree deletes the object too, so the unique_ptr may own it.
    EXPECT_EQ(t->parent(), nullptr);
    EXPECT_EQ(CTransferFactory::create(1), nullptr);
    EXPECT_EQ(CTransferFactory::create(-1), nullptr);
}

TEST(TransferFactory, OneTransferObjectPerProcess) {
    ITransfer* first = kdlib_wrapper<ITransfer, ITransConstructor>::getInstance();
    ASSERT_NE(first, nullptr);
    ITransfer* second = kdlib_wrapper<ITransfer, ITransConstructor>::getInstance();
    EXPECT_EQ(second, first);
    EXPECT_NE(qobject_cast<normalTransfer*>(first), nullptr);
    EXPECT_STREQ(first->metaObject()->superClass()->className(), "ITransfer");
}
