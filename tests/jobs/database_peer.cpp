// Another program on the job database: runs one query on a connection of its
// own, prints the first column of its first row and ends (closing the
// connection, as a program that reads the job list and quits does).
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 3;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  int status = 4;
  if (sqlite3_prepare_v2(db, argv[2], -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    std::printf("%s", text ? reinterpret_cast<const char*>(text) : "");
    status = 0;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}
