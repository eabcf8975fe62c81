#pragma once

// The user's plug-ins on the service's form pages: the network-disk plug-in ("DISK_DRIVE"), the
// password of its share, and switching a plug-in on or off.

#include <QByteArray>
#include <QString>

#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/TvRecords.h"
#include "kdtvsdk/kdtvsdk_global.h"

// Reads "api/user/info" into the caller's record: the entry "DISK_DRIVE" of the list "plugin"
// (the last one when there are several). The record is written only when the whole reply could
// be read; a reply without the entry leaves it as it was.
class KDTVSDK_EXPORT CGetPluginInfoAsyncHandler : public AsyncHandler {
    Q_OBJECT
public:
    explicit CGetPluginInfoAsyncHandler(PlugInfo& out);
    ~CGetPluginInfoAsyncHandler() override;

    void OnCallback(int result) override;
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void getPluginComeBackSingnal(int result);

private:
    int m_postLength = 0;
    PlugInfo* m_out;
    QByteArray m_post;
    QByteArray m_recv;
};

// Reads the protected value of the plug-ins ("api/user/getPluginInfo", data type 2: the share
// password) and decodes it into the caller's text. The text is a secret: it is never logged.
class KDTVSDK_EXPORT CGetSinglePluginfoAsyncHandler : public AsyncHandler {
    Q_OBJECT
public:
    explicit CGetSinglePluginfoAsyncHandler(QString& value);
    ~CGetSinglePluginfoAsyncHandler() override;

    void OnCallback(int result) override;
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void getSinglePluginfoComeBackSingnal(int result);

private:
    int m_postLength = 0;
    QString* m_value;
    QByteArray m_post;
    QByteArray m_recv;
};

// Switches a plug-in on or off ("api/user/plugin") and reads back the network-disk entry.
class KDTVSDK_EXPORT CAlterPluginAsyncHandler : public AsyncHandler {
    Q_OBJECT
public:
    CAlterPluginAsyncHandler(bool open, int pluginType, QString feature, PlugInfo& out);
    ~CAlterPluginAsyncHandler() override;

    PlugInfo& getPlugin() { return *m_out; }

    void OnCallback(int result) override;
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void alterPluginComeBackSingnal(int result);

private:
    int m_postLength = 0;
    bool m_open;
    int m_pluginType;
    QString m_feature;
    PlugInfo* m_out;
    QByteArray m_post;
    QByteArray m_recv;
};
