// The ids of the host's texts: the numbers the library passes to the host's text lookup
// (CCustrelSettingStorage::lpGetByID), sends as message numbers in process messages, writes to
// the log by number and throws as the error of a failed check. Each id is named here once; the
// library and the example host use these names. The values are the host's: they never change,
// and a new text takes a new id, named here.
#pragma once

// The product's constants (negative ids).
inline constexpr int HT_PRODUCT_COMPANY = -1;
// The ids are plain signed ints, so the sign survives only while an id stays in a signed type.
// Passed through a 32-bit unsigned type, -2 becomes 4294967294, and a later test for an id below
// zero no longer recognises it.
inline constexpr int HT_PRODUCT_NAME = -2;
// The negative ids have gaps: -3 has no name between this one and the one above, nor do -5 to -10
// below it. Code must therefore use the names and cannot walk the block by counting down.
inline constexpr int HT_PRODUCT_VERSION = -4;
inline constexpr int HT_CONFIG_FOLDER_NAME = -11;
inline constexpr int HT_MAIL_SUBJECT = -12;
inline constexpr int HT_DEFAULT_WEEKDAYS = -13;
inline constexpr int HT_DEFAULT_START_TIME = -14;
inline constexpr int HT_ARCHIVE_ATTRIBUTE_ALLOWED = -16;
inline constexpr int HT_QUEUE_SIZE_LIMIT = -17;
inline constexpr int HT_LOG_FORM = -25;
inline constexpr int HT_DATA_FOLDER = -29;

// The backup session.
inline constexpr int HT_PRE_COMMANDS = 702;
// As inline constexpr values these numbers are compiled into whatever uses them. After a change to
// this header, the library and the host both have to be rebuilt; otherwise one side asks for a
// number that the other side takes for a different text.
inline constexpr int HT_BACKING_UP = 703;
inline constexpr int HT_POST_COMMANDS = 704;
inline constexpr int HT_WAIT_FOR_ARCHIVE = 708;
// Ids are grouped by topic, not by value, so 395 can stand between 708 and 3287. To see whether a
// number is taken, search the whole header: nothing in the language rejects two constants with the
// same value, and a clash shows up at compile time only where both are case labels of one switch.
inline constexpr int HT_COMMAND_FAILED = 395;
inline constexpr int HT_DIFFERENTIAL_TITLE = 3287;
inline constexpr int HT_FULL_BACKUP_TITLE = 3288;
inline constexpr int HT_STORAGE_OPEN_FAILED = 2980;
inline constexpr int HT_CHECKING_DATABASE = 27147;
inline constexpr int HT_DATABASE_NOT_ANSWERING = 27052;
inline constexpr int HT_RUNNING_SQL = 27072;
inline constexpr int HT_CANNOT_LIST_ITEMS = 27074;
inline constexpr int HT_PATCH_ARCHIVE_FAILED = 27076;
inline constexpr int HT_FILE_SIZE_OUT_OF_RANGE = 27236;
inline constexpr int HT_BLOCK_SIZE_UNSUPPORTED = 27237;
inline constexpr int HT_VOLUME_NOT_CREATED = 27083;
inline constexpr int HT_VOLUME_NOT_WRITTEN = 27084;
inline constexpr int HT_BACKUP_STAT = 27215;
// 21295 lies inside the run 21293 to 21299, whose other named ids stand under MySQL. The number
// alone does not tell which part of the program an id belongs to.
inline constexpr int HT_ITEM_FAILED = 21295;
inline constexpr int HT_EXPORTING_KEY = 2074;
inline constexpr int HT_EXPORT_FAILED = 385;
inline constexpr int HT_REPAIR_STATUS = 3122;
inline constexpr int HT_REPAIR_SAVE_FAILED = 2743;
inline constexpr int HT_REPAIR_COPY_FAILED = 3123;
inline constexpr int HT_SET_BUSY = 1345;
inline constexpr int HT_WRITING_ARCHIVES = 2538;
inline constexpr int HT_CATALOG_SAVE_FAILED = 27073;
// The session log's titles and statistics (matched again when the log is read).
inline constexpr int HT_BACKUP_TITLE = 2460;
// This id and the two after it are consecutive, 1100 to 1102, but the title above them is 2460. A
// range test for 1100 to 1102 covers the time and the two statistics and misses the title.
inline constexpr int HT_SESSION_TIME = 1100;
inline constexpr int HT_FIRST_STATISTIC = 1101;
inline constexpr int HT_SECOND_STATISTIC = 1102;
// A session's result, which its "RESULT" line holds as the decimal id.
inline constexpr int HT_RESULT_STOPPED = 357;
// The results do not form one range. 2906 to 2908 are consecutive, but a stopped session is 357,
// so a test such as "2906 or higher" treats it as no result at all. Compare with the four names
// one by one. Since the log holds the digits, a successful session is found as the text 2906, and
// renumbering would leave older logs unreadable as results.
inline constexpr int HT_RESULT_SUCCEEDED = 2906;
inline constexpr int HT_RESULT_FAILED = 2907;
inline constexpr int HT_RESULT_WARNINGS = 2908;
// The checks of a set's settings, thrown.
inline constexpr int HT_SET_NAME_EXISTS = 50;
// Small ids share their values with Win32 error numbers: 50 is also ERROR_NOT_SUPPORTED. A handler
// that receives one of these as a thrown number has to know from the place of the throw which kind
// it is, because the value cannot tell it.
inline constexpr int HT_SET_SAVE_FAILED = 51;
inline constexpr int HT_BAD_FTP_DESTINATION = 2775;
// 2901 is directly followed by 2902, HT_CATALOGS_FROM_STORAGE in the next group. A number that is
// off by one can still be a valid id and gives an unrelated text instead of an error.
inline constexpr int HT_BAD_TAPE_DESTINATION = 2901;
inline constexpr int HT_FOLDER_OF_OTHER_SET = 27167;
inline constexpr int HT_BAD_ARCHIVE_NAME = 1469;
inline constexpr int HT_DRIVE_WITHOUT_BACKSLASH = 2540;

// The send queue, the upload and the destinations.
inline constexpr int HT_QUEUE_FULL = 3388;
inline constexpr int HT_SENT_FILE = 2882;
inline constexpr int HT_WAIT_UPLOAD = 2447;
inline constexpr int HT_UNSENT = 2451;
inline constexpr int HT_DIALLING = 1851;
inline constexpr int HT_WAITING_FOR_LINE_USERS = 3100;
// 1851 to 1854 are consecutive, yet they are not listed together: 3100 stands between the first
// two, and 1854 comes much further down with the mail texts.
inline constexpr int HT_ENCRYPTING = 1852;
inline constexpr int HT_SENDING = 1853;
inline constexpr int HT_CHECKING_WRITTEN = 3374;
inline constexpr int HT_NO_PROVIDER = 374;
// 118 is another id in the range of the Win32 error numbers, so do not hand it to
// GetSystemErrorText, which would answer with the system's text for error 118.
inline constexpr int HT_NO_NETWORK = 118;
inline constexpr int HT_ENCRYPT_FAILED = 375;
inline constexpr int HT_SEND_FAILED = 2798;
inline constexpr int HT_SEND_FAILED_HINT = 2130;
inline constexpr int HT_STORAGE_BUSY = 3095;
inline constexpr int HT_FETCHING_CATALOGS = 2962;
inline constexpr int HT_CATALOGS_FROM_STORAGE = 2902;
inline constexpr int HT_STORAGE_LIST_FAILED = 1286;
inline constexpr int HT_BAD_DESTINATION_FOLDER = 2575;
inline constexpr int HT_CDROM_READ_ONLY = 3152;
inline constexpr int HT_CHECKING_FOLDER = 3153;
inline constexpr int HT_VERIFY_FAILED = 3373;
inline constexpr int HT_NOT_BACKUP_MEDIUM = 3332;
inline constexpr int HT_SENDING_MAIL = 1854;
inline constexpr int HT_UPLOAD_HEADING = 2797;
inline constexpr int HT_REPLY = 377;
inline constexpr int HT_NO_MAIL_CLIENT = 2795;
inline constexpr int HT_MAIL_CLIENT_FAILED = 2796;
inline constexpr int HT_UNKNOWN_RECIPIENT = 2879;

// The restore.
inline constexpr int HT_RESTORE_TITLE = 2461;
// The title above, 2461, is one more than HT_BACKUP_TITLE (2460) in the session group. The two
// differ by a single digit, so a log search for one title should use its name and not a typed
// number.
inline constexpr int HT_DECODE_FAILED = 2493;
inline constexpr int HT_RESTORING_FILE = 27085;
// No id named here has a value from 27101 to 27110. A number formed by adding an offset to this
// one stays clear of the other names up to offset 10; offset 11 gives 27111, which is
// HT_PUT_BACK_FAILED. Do not give a new text a number in that gap without checking how this base
// is used.
inline constexpr int HT_FILE_KIND_FIRST = 27100;
inline constexpr int HT_DECODING = 27253;
inline constexpr int HT_APPLYING = 27097;
inline constexpr int HT_VOLUME_FAILED = 27091;
inline constexpr int HT_VOLUME_RETRY = 27226;
inline constexpr int HT_TARGET_OPEN_FAILED = 27089;
inline constexpr int HT_PUT_BACK_FAILED = 27111;
inline constexpr int HT_PUTTING_BACK = 27208;
inline constexpr int HT_COPIED_FROM_CATALOG = 27087;
inline constexpr int HT_COPY_FROM_CATALOG_FAILED = 27086;
inline constexpr int HT_READING_TAPE = 3084;
// The tape destinations' status texts, and the name of a tape file without a valid header.
inline constexpr int HT_TAPE_OPENING = 133;
// 134 has no name between the id above and this one, so the tape texts cannot be treated as an
// unbroken run. 132 also belongs to them but is listed last, after 3080 to 3082.
inline constexpr int HT_TAPE_UNLOADING = 135;
inline constexpr int HT_TAPE_WINDING = 136;
inline constexpr int HT_TAPE_ERASING = 137;
inline constexpr int HT_TAPE_RETENSIONING = 3080;
inline constexpr int HT_TAPE_FORMATTING = 3081;
inline constexpr int HT_TAPE_NO_HEADER = 3082;
inline constexpr int HT_TAPE_DOWNLOADING = 132;
inline constexpr int HT_DOWNLOADING = 27223;
inline constexpr int HT_DOWNLOAD_FAILED = 2600;
inline constexpr int HT_DELETE_TITLE = 3336;
inline constexpr int HT_DOWNLOAD_TITLE = 3337;
inline constexpr int HT_DELETE_FAILED = 3339;
inline constexpr int HT_DELETING = 3340;

// Copies of changed blocks (patch databases).
inline constexpr int HT_PATCH_SOURCE_OPEN = 27080;
inline constexpr int HT_PATCH_SOURCE_READ = 27081;
// The patch ids jump from 27081 to 27092 because the numbers between them include ids of the
// session and restore groups, such as 27083 and 27091.
inline constexpr int HT_PATCH_BAD_HEADER = 27092;
inline constexpr int HT_PATCH_RECORDS_CUT = 27093;
inline constexpr int HT_PATCH_TARGET_READ = 27094;
inline constexpr int HT_PATCH_TARGET_MISMATCH = 27095;
inline constexpr int HT_PATCH_HEADER_READ = 27254;
inline constexpr int HT_PATCH_TARGET_SIZE = 27256;

// The tool runner (SQL*Plus and the other database tools).
inline constexpr int HT_CANNOT_CREATE_INPUT = 27050;
inline constexpr int HT_TOOL_FAILED = 27051;
inline constexpr int HT_OUTPUT_HEADING = 27053;
inline constexpr int HT_ERROR_PATTERN = 27060;

// MySQL.
inline constexpr int HT_BEGIN_ARCHIVE_FAILED = 3395;
inline constexpr int HT_CLOSE_ARCHIVE_FAILED = 3396;
inline constexpr int HT_RECORD_FAILED = 3403;
inline constexpr int HT_MYSQL_LOGON_FAILED = 21293;
inline constexpr int HT_TABLE_RESTORE_FAILED = 21294;
inline constexpr int HT_NO_DUMP_FILES = 21296;
inline constexpr int HT_TABLE_STAT = 21298;
inline constexpr int HT_DATABASE_STAT = 21299;

// SQL Server.
inline constexpr int HT_MASTER_QUESTION = 27159;
// 27202 continues the numbers of two Oracle ids, 27200 and 27201. A range test over the 27200s
// therefore mixes texts of both databases.
inline constexpr int HT_RECOVERY_STATEMENT_FAILED = 27202;

// Oracle.
inline constexpr int HT_BEGIN_BACKUP = 27030;
inline constexpr int HT_END_BACKUP = 27031;
inline constexpr int HT_CONTROL_FILE = 27032;
inline constexpr int HT_REDO_PROGRESS = 27033;
inline constexpr int HT_REDO_STATUS = 27034;
inline constexpr int HT_STATUS_QUERY_FAILED = 27055;
inline constexpr int HT_ALTER_FAILED = 27057;
inline constexpr int HT_CONTROL_SCRIPT_FAILED = 27059;
inline constexpr int HT_LOG_SWITCH_FAILED = 27061;
inline constexpr int HT_NO_ARCHIVE_FOLDER = 27063;
// The numbers change series here: 21337 is an Oracle id, while 21338 to 21340 belong to SQL
// Server.
inline constexpr int HT_NO_ARCHIVED_LOG = 21337;
inline constexpr int HT_CHECKPOINT_FAILED = 27065;
inline constexpr int HT_CHECKPOINT = 27069;
inline constexpr int HT_COPYING_DATA_FILE = 27070;
inline constexpr int HT_COPY_DATA_FILE_FAILED = 27071;
inline constexpr int HT_CONTROL_FILES_QUERY = 27075;
inline constexpr int HT_SHUTDOWN_FAILED = 27210;
inline constexpr int HT_SHUTDOWN = 27211;
inline constexpr int HT_STARTING_DATABASE = 27212;
inline constexpr int HT_START_DATABASE_FAILED = 27213;
inline constexpr int HT_STILL_IN_BACKUP_MODE = 27222;
inline constexpr int HT_NO_PARAMETER_FILE = 27252;
inline constexpr int HT_DRIVER_BAD_OUTPUT = 27224;
inline constexpr int HT_DRIVER_FAILED = 27230;
inline constexpr int HT_RESTORE_STARTS = 27098;
inline constexpr int HT_RESTORE_DONE = 27133;
inline constexpr int HT_NO_SCRIPT_FOR_HOST = 27141;
inline constexpr int HT_RECOVERED = 27142;
inline constexpr int HT_NO_SCRIPT = 27144;
inline constexpr int HT_RECOVERING = 27172;
inline constexpr int HT_RESTORE_STARTUP = 27200;
inline constexpr int HT_RESTORE_STARTUP_FAILED = 27201;
inline constexpr int HT_CLOSE_DATABASE = 27217;
// 27257 is the highest value named in this header. That does not show that 27258 is free, since
// the numbers belong to the host; check there before taking the next one.
inline constexpr int HT_CANNOT_DUPLICATE = 27257;
inline constexpr int HT_COPYING_BACK = 27079;
inline constexpr int HT_COPY_BACK_FAILED = 27099;
inline constexpr int HT_RENAME_FAILED = 27205;
inline constexpr int HT_RECOVERING_FILE = 27206;
inline constexpr int HT_OFFLINE_FAILED = 27218;
inline constexpr int HT_STATUS_BACK_FAILED = 27219;
inline constexpr int HT_FILE_RECOVERY_FAILED = 27220;

// SQL Server's backup through the virtual device and its restore.
inline constexpr int HT_MSSQL_COM_FAILED = 27240;
inline constexpr int HT_MSSQL_NO_DEVICE = 27245;
inline constexpr int HT_MSSQL_NO_STATEMENT_THREAD = 27246;
inline constexpr int HT_MSSQL_DEVICE_FAILED = 27247;
inline constexpr int HT_MSSQL_STREAM_FAILED = 27248;
inline constexpr int HT_MSSQL_STATEMENT_FAILED = 21338;
inline constexpr int HT_MSSQL_RESTORE_BEGINS = 21340;
// The order of this group does not follow the numbers. 27037 comes shortly after Oracle's 27030 to
// 27034 in value but belongs to SQL Server.
inline constexpr int HT_MSSQL_NO_ANSWER = 27037;
inline constexpr int HT_MSSQL_COMMAND_FAILED = 21324;
inline constexpr int HT_MSSQL_SAVE_QUESTION = 21325;
inline constexpr int HT_MSSQL_SAVED_TO = 21326;
inline constexpr int HT_MSSQL_SERVER_SILENT = 21339;
// Three neighbouring values belong to three groups: 27206 is Oracle's HT_RECOVERING_FILE, 27207 is
// this one, and 27208 is HT_PUTTING_BACK of the restore.
inline constexpr int HT_MSSQL_STOPPING = 27207;
inline constexpr int HT_MSSQL_STARTING_SINGLE_USER = 27251;
