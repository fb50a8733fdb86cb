// The configuration tool: a one-shot console command for the administrator of a server
// installation. It lists and sets the server's parameters directly in config.db, resets the
// password of the built-in user Admin, exports the configuration database to an XML file and
// imports one, and starts, stops and restarts the server's service.
//
// It never talks to the running server: it works on the files of the data directory and on
// the service layer. It writes no log lines and posts no change notifications (the running
// server learns of a change when it reads the value again). Everything it says goes to
// standard output. Single-threaded.
#pragma once

#include <cstddef>

// Names the server program uses too (server/server.h). Copied here because the tool does not
// link the server library; they must stay equal to the server's.
constexpr char CFGTOOL_SERVICE_NAME[] = "Velmor Quorvex Server";
constexpr char CFGTOOL_VERSION_TEXT[] = "2.8.7.33.34";
constexpr char CFGTOOL_REGISTRY_KEY[] = "SOFTWARE\\Velmor Orbantix\\Velmor Tervane\\Server";
constexpr char CFGTOOL_DATA_PATH[] = "Velmor Orbantix/Velmor Tervane/Server";  // below the app-data folder

// Room for the error texts of the service functions.
constexpr size_t CFGTOOL_MESSAGE_SIZE = 512;

// The database copy the export reads from; removed again before the export returns.
constexpr char CFGTOOL_EXPORT_COPY_NAME[] = "tmp";

// The whole run: header, data directory, version file, cipher self-test, configuration
// database, then the options from left to right. Returns the exit code: 0, or -1 for a
// missing option value, an inaccessible data directory or a listen port that cannot be read.
int cfgtool_main(int argc, char** argv);

// Prints the header unless one of the arguments is "--noheader".
void cfgtool_print_header(int argc, char** argv);

// Prints the list of commands.
void cfgtool_print_help();

// Prints the service state and the parameters (a parameter that cannot be read shows 0).
void cfgtool_list();

// The service's state: 1 running, 0 stopped, -1 otherwise (not installed, starting, stopping;
// the error text, if any, in buf).
[[nodiscard]] int cfgtool_service_status(const char* name, char* buf, size_t size);

// Stops and starts the service again, printing what happened. 1 when it runs again, else 0.
[[nodiscard]] int cfgtool_restart_service(const char* name, char* buf, size_t size);

// Writes a consistent copy of config.db to "db-<local time>-export.xml" in the data directory
// and prints the outcome. 0, or -1 when config.db could not be copied.
[[nodiscard]] int cfgtool_export_database();

// Replaces config.db by the database of an XML export, and reopens it. Refused while the
// service is not stopped or any server holds the data directory. 0 on success, else non-zero
// with config.db unchanged.
[[nodiscard]] int cfgtool_import_database(const char* file);

// Gives the user Admin its initial password, the admin flag and role 1 (inserting the row with
// id 1 when there is none). 0, or 1 when the row could not be written.
[[nodiscard]] int cnf_reset_admin();
