// Current user, global settings, user settings, login records and the plug-in record.

#include <QDataStream>
#include <QIODevice>

#include "kddb/SqliteDbAccessor.h"
#include "kddb/internal/DbRows.h"

namespace kddb {

// Selects the local user and keeps the records tied to a user as a whole: typed global settings,
// login and proxy settings, the plug-in record, and the bulk clean-ups of sync rows. The database
// work sits in lambdas passed to read or write, which answer KD_OK, KD_RECORD_NOT_FOUND or
// KD_DB_FAILED. resetSyncState and removeSpaceRecords act on the user chosen here, so openUser
// must come before them; the other operations take the user id from their arguments or do not
// depend on a user.
void SqliteDbAccessor::openUser(qint64 userId) {
    m_userId.store(userId);
}

qint64 SqliteDbAccessor::getCurrentUserId() {
    return user();
}

int SqliteDbAccessor::resetSyncState() {
    // Taken once before the lambda, so all statements below work on the same user even if another
    // thread calls openUser meanwhile.
    const qint64 u = user();
    return write([u](Connection& c) {
        Stmt clearShell(c, "DELETE FROM kd_shell_status");
        // A pending add survives only while a transfer row names its file_id. For example, a row
        // with status -1 and id -7 goes when kd_transfer has no row for -7, and stays for the
        // resume pass when it has one.
        Stmt dropFiles(c, "DELETE FROM kd_files" KD_SCAN
                          " WHERE user_id = ?1 AND status = -1 AND NOT EXISTS (SELECT 1 FROM"
                          " kd_transfer t WHERE t.user_id = ?1 AND t.file_id = kd_files.file_id)");
        // Transfers refer to files, so a pending folder has nothing to resume from and goes
        // without that test.
        Stmt dropFolders(c, "DELETE FROM kd_directories" KD_SCAN " WHERE user_id = ?1 AND status = -1");
        // These rows describe a file that was synced before, so they are set back instead of
        // deleted. Status -5 is left out of the list on purpose of the resume pass, which still
        // needs the waiting deletes.
        Stmt back(c, "UPDATE kd_files" KD_SCAN
                     " SET status = 0 WHERE user_id = ?1 AND status IN (-3, -4) AND NOT EXISTS (SELECT"
                     " 1 FROM kd_transfer t WHERE t.user_id = ?1 AND t.file_id = kd_files.file_id)");
        Stmt marks(c, "DELETE FROM kd_pending_paths WHERE user_id = ?1");
        // The chain stops at the first statement that fails, and the later ones are then not run.
        const bool ok = clearShell.exec() && dropFiles.args(u).exec() && dropFolders.args(u).exec() &&
                        back.args(u).exec() && marks.args(u).exec();
        return ok ? KD_OK : KD_DB_FAILED;
    });
}

// ---- global settings ----

int SqliteDbAccessor::getValue(const QString& key, QVariant& value) {
    return read([&](Connection& c) {
        Stmt s(c, "SELECT value, vtype FROM kd_global_setting WHERE key = ?1");
        s.args(key);
        // next() is false both at the end of the rows and on an error; ok() tells the two apart.
        if (!s.next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        // An entry without a recorded type is read as text.
        const int type = s.isNull(1) ? int(QMetaType::QString) : s.i32(1);
        switch (type) {
            case QMetaType::Bool:
                value = QVariant(s.i64(0) != 0);
                break;
            case QMetaType::Int:
                value = QVariant(int(s.i64(0)));
                break;
            case QMetaType::UInt:
                // Integers are kept as signed 64-bit values, so 4000000000 comes back whole
                // through i64 and would not fit a 32-bit int.
                value = QVariant(uint(s.i64(0)));
                break;
            case QMetaType::LongLong:
                value = QVariant(qlonglong(s.i64(0)));
                break;
            case QMetaType::ULongLong:
                // Undoes the cast in setValue: 18446744073709551615 is stored as -1, and the cast
                // back to unsigned gives the same number again.
                value = QVariant(qulonglong(s.i64(0)));
                break;
            case QMetaType::Double:
                value = QVariant(s.real(0));
                break;
            case QMetaType::QString:
                value = QVariant(s.qstr(0));
                break;
            case QMetaType::QByteArray:
                value = QVariant(s.bytes(0));
                break;
            // Types without a case of their own were stored as a serialized QVariant. Reader and
            // writer both use the default stream version, so a version set on one side must be set
            // on the other too.
            default: {
                QByteArray data = s.bytes(0);
                QDataStream in(&data, QIODevice::ReadOnly);
                QVariant v;
                in >> v;
                // A blob that is cut short or unreadable counts as a database failure, and the
                // caller's value keeps its old content.
                if (in.status() != QDataStream::Ok)
                    return KD_DB_FAILED;
                value = v;
            }
        }
        return KD_OK;
    });
}

int SqliteDbAccessor::setValue(const QString& key, const QVariant& value) {
    return write([&](Connection& c) {
        Stmt s(c, "INSERT OR REPLACE INTO kd_global_setting(key, value, vtype) VALUES(?1, ?2, ?3)");
        const int type = value.userType();
        // The type goes into vtype and later selects the case in getValue. Each case below must
        // bind parameter 2 in the form that the matching case there reads.
        s.bind(1, key).bind(3, type);
        switch (type) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
                s.bind(2, qint64(value.toLongLong()));
                break;
            case QMetaType::ULongLong:
                // Values above the signed range keep their bits but turn negative in the table, so
                // sorting or comparing them in SQL would mislead.
                s.bind(2, qint64(value.toULongLong()));
                break;
            case QMetaType::Double:
                s.bind(2, value.toDouble());
                break;
            case QMetaType::QString:
                s.bind(2, value.toString());
                break;
            case QMetaType::QByteArray:
                s.bindBlob(2, value.toByteArray());
                break;
            default: {
                QByteArray data;
                QDataStream out(&data, QIODevice::WriteOnly);
                // Streams the whole QVariant, its type included, which is why getValue can restore
                // it without knowing the type.
                out << value;
                s.bindBlob(2, data);
            }
        }
        return s.exec() ? KD_OK : KD_DB_FAILED;
    });
}

// ---- login record and token time ----

int SqliteDbAccessor::saveTokenTimestamp(qint64 timeMs, qint64 userId) {
    return write([&](Connection& c) {
        // The upsert changes token_time alone. INSERT OR REPLACE would remove the old row first
        // and lose the features and login time that saveUserInfo wrote.
        Stmt s(c,
               "INSERT INTO kd_user(user_id, token_time) VALUES(?1, ?2) ON CONFLICT(user_id) DO UPDATE SET"
               " token_time = excluded.token_time");
        return s.args(userId, timeMs).exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::loadUserRecord(LoginUserRecord& record) {
    return read([&](Connection& c) {
        // record.userId is the input. saveTokenTimestamp can create the row too, so KD_OK does not
        // prove that saveUserInfo ever ran for this user.
        Stmt s(c, "SELECT features, login_time FROM kd_user WHERE user_id = ?1");
        if (!s.args(record.userId).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        record.features = s.qstr(0);
        record.loginTime = s.i64(1);
        return KD_OK;
    });
}

int SqliteDbAccessor::saveUserInfo(LoginUserRecord& record) {
    return write([&](Connection& c) {
        // Counterpart of saveTokenTimestamp: an existing row keeps its token_time.
        Stmt s(c,
               "INSERT INTO kd_user(user_id, features, login_time) VALUES(?1, ?2, ?3) ON CONFLICT(user_id) DO"
               " UPDATE SET features = excluded.features, login_time = excluded.login_time");
        return s.args(record.userId, record.features, record.loginTime).exec() ? KD_OK : KD_DB_FAILED;
    });
}

// ---- user settings ----

namespace {

// The order of these columns is shared by readSetting, which reads them by index 0 to 11, and
// saveUserSetting, which binds them as ?1 to ?12. A new or moved column must be changed in all
// three places.
#define KD_SETTING_COLS                                                                                     \
    "user_id, account, root_dir, is_proxy, proxy_type, proxy_host, proxy_port, proxy_user, proxy_password," \
    " is_limit_speed, max_download_speed, max_upload_speed"

void readSetting(const Stmt& s, UserSettingInfo& u) {
    u.userID = s.i64(0);
    u.account = s.qstr(1);
    u.rootDir = s.qstr(2);
    u.isProxy = s.i64(3) != 0;
    u.proxyType = s.i32(4);
    u.proxyHost = s.qstr(5);
    u.proxyPort = s.i32(6);
    u.proxyUser = s.qstr(7);
    u.proxyPassword = s.qstr(8);
    u.isLimitSpeed = s.i64(9) != 0;
    u.maxDownloadSpeed = s.i32(10);
    u.maxUploadSpeed = s.i32(11);
}

}  // namespace

int SqliteDbAccessor::loadAllUserSettings(std::vector<UserSettingInfo>& out) {
    return read([&](Connection& c) {
        Stmt s(c, "SELECT " KD_SETTING_COLS " FROM kd_user_settingInfo ORDER BY user_id");
        // Rows are gathered in a local list and swapped in at the end, so a failure halfway leaves
        // the caller's list as it was. An empty table gives an empty list and KD_OK.
        std::vector<UserSettingInfo> all;
        while (s.next()) {
            UserSettingInfo u;
            readSetting(s, u);
            all.push_back(u);
        }
        if (!s.ok())
            return KD_DB_FAILED;
        out.swap(all);
        return KD_OK;
    });
}

int SqliteDbAccessor::loadUserSetting(UserSettingInfo& settings) {
    return read([&](Connection& c) {
        Stmt s(c, "SELECT " KD_SETTING_COLS " FROM kd_user_settingInfo WHERE user_id = ?1");
        // userID selects the row; the other fields are overwritten only when a row is found.
        if (!s.args(settings.userID).next())
            return s.ok() ? KD_RECORD_NOT_FOUND : KD_DB_FAILED;
        readSetting(s, settings);
        return KD_OK;
    });
}

int SqliteDbAccessor::saveUserSetting(UserSettingInfo& u) {
    return write([&](Connection& c) {
        // Replaces the whole row, so a caller who wants to change one setting must load the record
        // first, or the other fields overwrite what was stored.
        Stmt s(c, "INSERT OR REPLACE INTO kd_user_settingInfo(" KD_SETTING_COLS
                  ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        s.args(u.userID, u.account, u.rootDir, u.isProxy, u.proxyType, u.proxyHost, u.proxyPort, u.proxyUser,
               u.proxyPassword, u.isLimitSpeed, u.maxDownloadSpeed, u.maxUploadSpeed);
        return s.exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::initUserData(qint64 userId, int keep) {
    // Any value other than 0 keeps the data and returns without touching the database.
    if (keep != 0)
        return KD_OK;
    return write([userId](Connection& c) {
        // Each statement takes the user as ?1. In kd_groups the user is owner_id, because user_id
        // there holds the space's id. The login record, user settings and plug-in record are not
        // listed and stay.
        static const char* const kDeletes[] = {
            "DELETE FROM kd_files WHERE user_id = ?1",
            "DELETE FROM kd_directories WHERE user_id = ?1",
            "DELETE FROM kd_groups WHERE owner_id = ?1",
            "DELETE FROM kd_exclude_dir WHERE user_id = ?1",
            "DELETE FROM kd_exclude_auto WHERE user_id = ?1",
            "DELETE FROM kd_transfer WHERE user_id = ?1",
            "DELETE FROM kd_chunks WHERE user_id = ?1",
            "DELETE FROM kd_cache WHERE user_id = ?1",
            "DELETE FROM kd_server_dirs WHERE user_id = ?1",
            "DELETE FROM kd_server_files WHERE user_id = ?1",
            "DELETE FROM kd_recent WHERE user_id = ?1",
            "DELETE FROM kd_todo_dirs WHERE user_id = ?1",
            "DELETE FROM kd_pending_paths WHERE user_id = ?1",
            "DELETE FROM kd_clean_server_pass WHERE user_id = ?1",
            "DELETE FROM kd_waiting_items WHERE user_id = ?1",
        };
        if (!execAll(c, kDeletes, userId))
            return KD_DB_FAILED;
        // Folder states carry no user; they are derived and rebuilt by the next pass.
        Stmt shell(c, "DELETE FROM kd_shell_status");
        return shell.exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::forgetSyncedState(qint64 userId) {
    return write([userId](Connection& c) {
        // Unlike initUserData, this keeps the exclusions, the recent files and the space rows. The
        // spaces only get their server timestamp set to -1, so that it no longer vouches for the
        // server trees deleted here.
        static const char* const kDeletes[] = {
            "DELETE FROM kd_files WHERE user_id = ?1",
            "DELETE FROM kd_directories WHERE user_id = ?1",
            "DELETE FROM kd_transfer WHERE user_id = ?1",
            "DELETE FROM kd_chunks WHERE user_id = ?1",
            "DELETE FROM kd_cache WHERE user_id = ?1",
            "DELETE FROM kd_server_dirs WHERE user_id = ?1",
            "DELETE FROM kd_server_files WHERE user_id = ?1",
            "DELETE FROM kd_todo_dirs WHERE user_id = ?1",
            "DELETE FROM kd_pending_paths WHERE user_id = ?1",
            "DELETE FROM kd_clean_server_pass WHERE user_id = ?1",
            "DELETE FROM kd_waiting_items WHERE user_id = ?1",
            "UPDATE kd_groups SET server_timestamp = -1 WHERE owner_id = ?1",
        };
        if (!execAll(c, kDeletes, userId))
            return KD_DB_FAILED;
        // This statement has no user parameter and so stands outside the list; it clears the
        // folder states of all users.
        Stmt shell(c, "DELETE FROM kd_shell_status");
        return shell.exec() ? KD_OK : KD_DB_FAILED;
    });
}

int SqliteDbAccessor::hasSyncedEntries(qint64 userId, bool& any) {
    return read([&](Connection& c) {
        // EXISTS stops at the first match, so the cost does not grow with the number of records.
        // Rows of any status count, pending ones too.
        Stmt s(c,
               "SELECT EXISTS(SELECT 1 FROM kd_files WHERE user_id = ?1)"
               " OR EXISTS(SELECT 1 FROM kd_directories WHERE user_id = ?1)");
        s.args(userId);
        // This query yields one row even for a user without records, so a missing row can only
        // mean a failure.
        if (!s.next())
            return KD_DB_FAILED;
        any = s.i64(0) != 0;
        return KD_OK;
    });
}

int SqliteDbAccessor::getSyncedFileSample(qint64 userId, const std::wstring& path, int limit,
                                          DbFileList& files) {
    return read([&](Connection& c) {
        // The path index (user, path) gives the first rows in order without reading the others.
        Stmt s(c, "SELECT " KD_FILE_COLS
                  " FROM kd_files"
                  " WHERE user_id = ?1 AND status = 0 AND " KD_UNDER("abs_path",
                                                                     "?2") " ORDER BY abs_path LIMIT ?3");
        // The limit is applied in SQL, before the final sort: it decides which files are in the
        // sample, not just their order.
        s.args(userId, path, limit);
        DbFileList sample;
        while (s.next()) {
            boost::shared_ptr<FileMetaInfo> file(new FileMetaInfo());
            readFile(s, *file);
            sample.push_back(file);
        }
        if (!s.ok())
            return KD_DB_FAILED;
        // Byte order and UTF-16 order can differ: in UTF-8 an emoji (first byte F0) comes after
        // U+FF21 (first byte EF), but in UTF-16 its first unit D83D comes before FF21.
        sortByPath(sample);
        files.swap(sample);
        return KD_OK;
    });
}

int SqliteDbAccessor::removeSpaceRecords(qint64 spaceId) {
    const qint64 u = user();
    return write([u, spaceId](Connection& c) {
        // The chunks must go first, since their subquery finds the file ids through kd_files; once
        // those rows are gone it would match nothing and the chunks would stay. ?1 is the user and
        // ?2 the space, whose column is target_user_id, space_id or user_id depending on the
        // table.
        static const char* const kDeletes[] = {
            "DELETE FROM kd_chunks WHERE user_id = ?1 AND file_id IN (SELECT file_id FROM kd_files WHERE"
            " user_id = ?1 AND target_user_id = ?2)",
            "DELETE FROM kd_transfer WHERE user_id = ?1 AND space_id = ?2",
            "DELETE FROM kd_files WHERE user_id = ?1 AND target_user_id = ?2",
            "DELETE FROM kd_directories WHERE user_id = ?1 AND target_user_id = ?2",
            "DELETE FROM kd_server_dirs WHERE user_id = ?1 AND space_id = ?2",
            "DELETE FROM kd_server_files WHERE user_id = ?1 AND space_id = ?2",
            "DELETE FROM kd_clean_server_pass WHERE user_id = ?1 AND space_id = ?2",
            "UPDATE kd_groups SET server_timestamp = -1 WHERE owner_id = ?1 AND user_id = ?2",
        };
        if (!execAll(c, kDeletes, u, spaceId))
            return KD_DB_FAILED;
        return KD_OK;
    });
}

// ---- network disk ----

int SqliteDbAccessor::savePluginValue(PlugInfo& info) {
    return savePluginInfo(info);
}

int SqliteDbAccessor::savePluginInfo(PlugInfo& p) {
    return write([&](Connection& c) {
        // The row is replaced as a whole, so createTime must carry the original time when an
        // existing record is saved again. The nested features are stored flat, as disk_name and
        // max_quota.
        Stmt s(c,
               "INSERT OR REPLACE INTO kd_plugin(user_id, space_id, plugin_type, plugin_name, create_time,"
               " modified_time, status, disk_name, max_quota) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        s.args(p.userId, p.spaceId, p.pluginType, p.pluginName, p.createTime, p.modifiedTime, p.status,
               p.features.diskName, p.features.maxQuota);
        return s.exec() ? KD_OK : KD_DB_FAILED;
    });
}

}  // namespace kddb
