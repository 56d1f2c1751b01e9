// The database a command asks about: --db read as a SQLAlchemy URL or a SQLite file path.
#include <string>

#include "modules/cli/cli.hpp"

namespace norviai::cli {

namespace {

// SQLAlchemy's pool_size default.
constexpr int kPooledConnections = 5;

py::object import(const char* name) { return py::module_::import(name); }

}  // namespace

py::object database_url(py::object db_argument) {
  std::string text = db_argument.is_none() ? "" : std::string(py::str(db_argument));
  if (text.empty()) {
    text = "sqlite:///" + py_common::package_path("data/sample.db");
  } else if (text.find("://") == std::string::npos) {
    text = "sqlite:///" + text;
  }
  py::object url = py_common::except_exception(
      [&] { return import("sqlalchemy.engine").attr("make_url")(text); },
      [&](py::object) -> py::object {
        throw UserError("not a database URL: '" + mask_passwords(text, /*one_url=*/true) +
                        "' (expected e.g. postgresql+psycopg2://user:password@host:5432/name or a "
                        "SQLite file path)");
      });
  // Without a driver SQLAlchemy picks ones this package does not install.
  std::string driver = py::str(url.attr("drivername"));
  if (driver == "postgresql") url = url.attr("set")(py::arg("drivername") = "postgresql+psycopg2");
  if (driver == "mysql" || driver == "mariadb") {
    url = url.attr("set")(py::arg("drivername") = "mysql+mysqlconnector");
  }
  if (std::string(py::str(url.attr("get_backend_name")())) == "sqlite") {
    py::object database = url.attr("database");
    std::string path = database.is_none() ? "" : std::string(py::str(database));
    // The driver would create a missing file empty; a question about it makes no sense, and
    // neither does one about an empty in-memory database.
    if (path.empty() || path == ":memory:") {
      throw UserError("SQLite database file not found: " + (path.empty() ? text : path));
    }
    import("norviai.agent").attr("_require_sqlite_file")(database);
  }
  return url;
}

py::object open_database(py::object url, int concurrent_questions) {
  py::object text = url.attr("render_as_string")(py::arg("hide_password") = false);
  py::dict engine_args;
  // SQLAlchemy keeps 5 connections and opens up to 10 more for the moment; past that a query
  // waits for one and fails after 30 s. A server keeps one for each question it runs at once.
  if (concurrent_questions > kPooledConnections) engine_args["pool_size"] = concurrent_questions;
  return import("norviai.askflow.custom_sql")
      .attr("CustomSQLDatabase")
      .attr("from_uri")(text, engine_args.empty() ? py::object(py::none()) : engine_args);
}

}  // namespace norviai::cli
