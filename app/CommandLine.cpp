/*
 * Turns the program's arguments and four environment variables into one Options value, or into a
 * request for the help text, the version or an error. parseArguments first writes the
 * environment's values into the options, then has prepare declare the accepted options to a fresh
 * parser and passes a successful parse to take, which overwrites those values with what the
 * command line sets. prepare and take use the same option constants, so a name is spelled in one
 * place. Nothing is printed here: texts go back to the caller as strings. After an Error the
 * options may be partly filled, so they are meant for use only after Run.
 */
#include "CommandLine.h"

#include <QCommandLineParser>

namespace tervio {

namespace {

// An unset variable and one set to nothing both come back as an empty string. The bytes are
// decoded with the locale's encoding, as main() does with the arguments.
QString envValue(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

const QCommandLineOption kHelp(QStringList{QStringLiteral("h"), QStringLiteral("help")});
const QCommandLineOption kVersion(QStringList{QStringLiteral("v"), QStringLiteral("version")});
// The third argument, the value's name, is what makes Qt expect a value after the option; without
// it the option is a plain switch like the two above. The descriptions stay empty because the help
// comes from usageText, not from the parser.
const QCommandLineOption kDelay(QStringLiteral("delay"), QString(), QStringLiteral("MS"));
const QCommandLineOption kDataDir(QStringLiteral("data-dir"), QString(), QStringLiteral("DIR"));
const QCommandLineOption kAccount(QStringLiteral("account"), QString(), QStringLiteral("NAME"));
const QCommandLineOption kPasswordFile(QStringLiteral("password-file"), QString(), QStringLiteral("FILE"));
const QCommandLineOption kSyncRoot(QStringLiteral("sync-root"), QString(), QStringLiteral("DIR"));
const QCommandLineOption kHeldDeletions(QStringLiteral("held-deletions"), QString(),
                                        QStringLiteral("ANSWER"));

// "-delay 1500" (the restart's form) and "--data-dir DIR" alike; every option that takes a value
// takes it either way, "--data-dir DIR" or "--data-dir=DIR". Qt's own options (-platform, ...),
// which the application takes out of the arguments later, pass.
void prepare(QCommandLineParser& parser) {
    // By default Qt reads -delay as the bundled one-letter options d, e, l, a and y. In this mode
    // it is the long option "delay", while -h and -v still match their one-letter names.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(
        {kHelp, kVersion, kDelay, kDataDir, kAccount, kPasswordFile, kSyncRoot, kHeldDeletions});
    // This serves only the parser's own help. parse() collects bare arguments whether declared or
    // not, so the limit of one address is kept in take.
    parser.addPositionalArgument(QStringLiteral("address"), QString(), QStringLiteral("[ADDRESS]"));
    // Each of these takes a value, so the argument after it is consumed with it. In "-platform
    // offscreen" the word offscreen would otherwise count as ADDRESS.
    for (const char* name : {"platform",
                             "platformpluginpath",
                             "platformtheme",
                             "plugin",
                             "display",
                             "geometry",
                             "qwindowgeometry",
                             "qwindowicon",
                             "qwindowtitle",
                             "style",
                             "stylesheet",
                             "session",
                             "name",
                             "title",
                             "visual",
                             "ncols",
                             "cmap",
                             "im",
                             "inputstyle",
                             "qmljsdebugger"}) {
        QCommandLineOption option(QLatin1String(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    // Plain switches: the argument after one stays on its own, so "-sync ADDRESS" still yields the
    // address. Without the declaration the parse would fail on an unknown option.
    for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption option{QString(QLatin1String(name))};
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

// Follows Qt's own error text, hence the leading space. Someone who tries --password gets an
// unknown option error, and this tells them why there is no such option.
const QString kSeeHelp =
    QStringLiteral(" (a password is never given on the command line; see tervio --help)");

// The values of a parse that succeeded.
ParseResult take(const QCommandLineParser& parser, Options& options, QString* error) {
    if (parser.isSet(kHelp)) {
        return ParseResult::Help;
    }
    if (parser.isSet(kVersion)) {
        return ParseResult::Version;
    }
    if (parser.positionalArguments().size() > 1) {
        *error = QStringLiteral("one address at most (see tervio --help)");
        return ParseResult::Error;
    }
    // Without the option delayMs keeps the value the caller gave it, 0 in a fresh Options.
    if (parser.isSet(kDelay)) {
        bool ok = false;
        // A repeated option counts with its last value. toInt refuses an empty value, trailing
        // text as in "1500ms" and a number too large for int, and each of these ends in the error
        // below.
        const int ms = parser.value(kDelay).toInt(&ok);
        if (!ok) {
            *error = QStringLiteral("-delay takes a number of milliseconds");
            return ParseResult::Error;
        }
        // A number that can be read is clamped, not refused: -5 becomes 0 and 90000 becomes 60000,
        // one minute. With 0 main() skips both the sleep and the wait for the earlier instance.
        options.delayMs = qBound(0, ms, 60000);
    }
    // The isSet tests here and below let the environment's value stand when the option is absent.
    // An option that is given wins even when empty: "--data-dir=" clears what TERVIO_DATA_DIR
    // supplied.
    if (parser.isSet(kDataDir)) {
        options.dataDir = parser.value(kDataDir);
    }
    if (parser.isSet(kAccount)) {
        options.login.account = parser.value(kAccount);
    }
    if (parser.isSet(kPasswordFile)) {
        options.login.passwordFile = parser.value(kPasswordFile);
    }
    if (parser.isSet(kSyncRoot)) {
        options.login.rootDir = parser.value(kSyncRoot);
    }
    if (parser.isSet(kHeldDeletions)) {
        options.heldDeletions = parser.value(kHeldDeletions);
        // The match is exact, so "Remove" is refused, and so is an empty value, which main() would
        // take for the option not being given.
        if (options.heldDeletions != QLatin1String("remove") &&
            options.heldDeletions != QLatin1String("keep")) {
            *error = QStringLiteral("--held-deletions takes remove or keep");
            return ParseResult::Error;
        }
        // A start hands over one message, and main() prefers the answer to the address, so an
        // address given as well would be dropped silently.
        if (!parser.positionalArguments().isEmpty()) {
            *error = QStringLiteral("--held-deletions goes without an address");
            return ParseResult::Error;
        }
    }
    // value(0) gives an empty string when the list is empty, where at(0) would need an element.
    // main() then sends "activate!" instead of an address.
    options.address = parser.positionalArguments().value(0);
    return ParseResult::Run;
}

}  // namespace

// |error| must not be null: the error paths write to it unchecked, and the other results leave it
// alone.
ParseResult parseArguments(const QStringList& args, Options& options, QString* error) {
    // These have to come before take, which replaces only what was given: TERVIO_ACCOUNT=anna with
    // "--account ben" ends as ben. Whatever the caller had in these four fields is lost.
    options.dataDir = envValue("TERVIO_DATA_DIR");
    options.login.account = envValue("TERVIO_ACCOUNT");
    options.login.passwordFile = envValue("TERVIO_PASSWORD_FILE");
    options.login.rootDir = envValue("TERVIO_SYNC_ROOT");
    QCommandLineParser parser;
    prepare(parser);
    // parse() reports a failure through its result, where process() would print a message and end
    // the program itself. It skips the first element as the program's name, and after an unknown
    // option it goes on recording those it knows, which the next two checks rely on.
    const bool parsed = parser.parse(args);
    // The usage text and the version even beside an option that is not understood.
    if (parser.isSet(kHelp)) {
        return ParseResult::Help;
    }
    // Help wins when both are given.
    if (parser.isSet(kVersion)) {
        return ParseResult::Version;
    }
    // An option whose value is missing, such as --account as the last argument, ends here too.
    if (!parsed) {
        *error = parser.errorText() + kSeeHelp;
        return ParseResult::Error;
    }
    return take(parser, options, error);
}

// The prefix sets an answer apart from an address or "activate!" at the receiving end: "keep"
// travels as "held-deletions=keep". The answer is not checked here; take has done that.
QString heldDeletionsMessage(const QString& answer) {
    return QStringLiteral("held-deletions=") + answer;
}

// The line end belongs to the text because main() writes it with fputs, which adds none.
QString versionText() {
    return QStringLiteral("tervio %1\n").arg(QLatin1String(TERVIO_VERSION));
}

// The option names, variables, defaults and statuses below are plain text, not derived from the
// constants above or from ExitStatus, so a change there has to be repeated here by hand. Status 5
// is the client's result 773 cut to its low eight bits: 773 - 768 = 5.
QString usageText() {
    return QStringLiteral(
        "Usage: tervio [options] [ADDRESS]\n"
        "The Tervio sync client: keeps a local sync folder in step with the user's space on the\n"
        "Tervio service, from the desktop's notification area. One instance runs per user: a later\n"
        "start hands \"activate!\", or ADDRESS, to the running one and ends. ADDRESS is a screen-show\n"
        "request from the service's web site: an orvane: address, of which the client takes the part\n"
        "after '?'. The desktop starts the client with it through the orvane: handler\n"
        "(tervio-orvane.desktop) that the package and each user's first start register.\n"
        "\n"
        "Options (a value follows a space or an '=': --data-dir DIR, --data-dir=DIR):\n"
        "  -h, --help              Shows this text and ends.\n"
        "  -v, --version           Shows the version and ends.\n"
        "  -delay MS               Waits MS milliseconds first, then until the instance it\n"
        "                          replaces has ended (the client's own restart).\n"
        "  --data-dir DIR          Keeps the database and the logs in DIR/tervio (TERVIO_DATA_DIR;\n"
        "                          default $XDG_DATA_HOME/tervio).\n"
        "  --account NAME          The account of a first login without a desktop\n"
        "                          (TERVIO_ACCOUNT). On a desktop without it, the login wizard asks.\n"
        "  --password-file FILE|-  Its password: the first line of FILE, which only its owner may\n"
        "                          read, or of standard input (TERVIO_PASSWORD_FILE). A password is\n"
        "                          never given on the command line.\n"
        "  --sync-root DIR         The sync folder of a first login without a desktop\n"
        "                          (TERVIO_SYNC_ROOT; default ~/Vantrel).\n"
        "  --held-deletions remove|keep\n"
        "                          Answers the running client about held deletions (a delete of\n"
        "                          nearly every synced file of a folder, which the client does not\n"
        "                          carry out on the service unasked; it says so on standard error):\n"
        "                          remove deletes those files on the service too; keep keeps them\n"
        "                          there and brings them back into the sync folder. Ends once the\n"
        "                          answer is handed over (status 1 when no client runs).\n"
        "Later starts log in with the stored tokens (an --account that names another account is\n"
        "not used then; standard error says so). On a desktop, when the service ends the\n"
        "session (the password was changed elsewhere, say), the client stays and asks for the\n"
        "stored account's password. Without a desktop a missing sync folder (a disk not mounted\n"
        "yet) keeps the stored login: the client says so on standard error and waits; the sync\n"
        "starts again by itself once the folder is back.\n"
        "\n"
        "Environment:\n"
        "  QT_QPA_PLATFORM=offscreen  Runs without a desktop.\n"
        "  TERVIO_LOCAL_SETTLE_MS  How long a change in the sync folder waits for the folder to\n"
        "                          be quiet before it is synced (default 3000; changes that never\n"
        "                          stop are synced every 30 seconds).\n"
        "  TERVIO_SHARE_LIST_MS    How often a sync folder on a network share or a FUSE mount,\n"
        "                          whose other side changes files unseen, is listed (default\n"
        "                          60000).\n"
        "  TERVIO_HTTPS=0|1        Talks http (0) or https (1, the default) to the service; a\n"
        "                          service that offers only http needs 0.\n"
        "  TERVIO_CONFIG           The configuration file (default\n"
        "                          $XDG_CONFIG_HOME/tervio/config.ini). Its section [service] names\n"
        "                          the service's hosts (apiHost, webHost, ...; TERVIO_API_HOST, ...)\n"
        "                          and caFile, a PEM file of certificate authorities to trust besides\n"
        "                          the system's (TERVIO_CA_FILE).\n"
        "\n"
        "Exit status:\n"
        "  0    ended normally: quit from the tray, SIGTERM or SIGINT, the login wizard closed,\n"
        "       or handed over to the running instance\n"
        "  1    could not start: the data folder, the configuration or the instance socket is\n"
        "       unusable\n"
        "  2    unusable command line\n"
        "  3    the login without a desktop failed (wrong account or password, no usable password\n"
        "       file, service unreachable, a sync folder inside or around another client's, or\n"
        "       the sync folder of another account's client);\n"
        "       the reason is on standard error\n"
        "  5    logged off for a new login: the user logged off, or the service ended the session\n"
        "       (on a desktop only when it ended it again within five minutes of the password\n"
        "       check that followed the first end)\n"
        "  191  the local database cannot be read\n");
}

}  // namespace tervio
