// Internal interface of the norviai.cli extension module: where the models come from, the
// --db reading, progress, output and the commands, plus the offline stand-in model.
// Objects returned are owned by the caller. All functions expect the GIL and run on the thread
// that holds it. A mistake in the user's settings or arguments is thrown as UserError, which
// the commands print as one line; Python errors pass as py::error_already_set.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "modules/common/pyutil.hpp"

namespace norviai::cli {

namespace py = pybind11;

void define_commands(py::module_& m);
void define_offline_model(py::module_& m);

class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Model sources (model_sources.cpp).

enum class ModelSource { kOffline, kService, kAzure, kOpenAi };

// The environment variable's value, "" when unset.
std::string env(const char* name);

// The model service the environment names, if any.
std::optional<ModelSource> configured_source();

// --offline, else the configured source; UserError saying what to set when there is none.
ModelSource model_source(bool offline);

// For the "Using ..." line.
std::string describe(ModelSource source);

// Everything one question needs; the offline model lives as long as the agent.
struct Session {
  py::object agent;
  py::object offline_model = py::none();
  ModelSource source = ModelSource::kOffline;
  // Questions that may run at once, each needing a database connection (0: one at a time).
  int concurrent_questions = 0;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
};

// The agent for session.source on the database at `url` (a SQLAlchemy URL object).
void build_agent(Session& session, py::object url);

// An agent on the bundled sample whose models are never called, for drawing the graph.
py::object drawing_agent();

// The database (database.cpp).

// The SQLAlchemy URL object for --db: a URL, a SQLite file path, or None for the bundled sample.
py::object database_url(py::object db_argument);

// The wrapper the question graph queries, connected to `url`, its connection pool large enough
// for `concurrent_questions` questions at once.
py::object open_database(py::object url, int concurrent_questions = 0);

// Progress (progress.cpp).

// Builds norviai.cli._ProgressHandler; called once as the module loads.
void define_progress_handler(py::module_& m);

// A new handler printing one line on standard error per graph step as it starts and ends, or
// with a `report` callable calling report(kind, step, seconds) instead.
py::object progress_handler(py::object report = py::none());

// Serving (serve_*.cpp): `norviai serve` with its parsed arguments; returns the exit status.
int run_serve(py::object args);
// `norviai mcp` (mcp_server.cpp): the MCP server over standard input and output.
int run_mcp(py::object args);

// Output (output.cpp). Every text printed goes through out or err, which mask passwords.

// `text` with the password of every URL-like part ("scheme://user:secret@host") as "***". With
// one_url the whole text is one URL whose password may hold blanks.
std::string mask_passwords(std::string_view text, bool one_url = false);

void out(const std::string& line);       // a line on standard output
void err(const std::string& line);       // a line on standard error
void err_text(const std::string& text);  // text on standard error as it is, e.g. a traceback

// One answered question.
struct Answer {
  py::object state;  // the graph's final state
  py::object tokens;
  py::object cost;
};

// The answer, its SQL, its rows and its usage as text, or with as_json the result mapping.
void print_answer(const Answer& answer, bool as_json);

// Failures (failure.cpp).

// `text` on one line: every run of blanks and line breaks as one space, none at either end.
std::string one_line(std::string_view text);

// One line a user can act on, for the failures people meet: the whole cause, on one line.
std::string explain(py::handle error);

// A failure that is the model service or the database running out of time.
bool is_timeout(py::handle error);

// Tokens and cost as the usage counter reported them (Python numbers).
struct Usage {
  py::object tokens = py::int_(0);
  py::object cost = py::float_(0.0);
};

// What a question spent before it failed with `error` (zero when it had not started).
Usage usage_of_failure(py::handle error);

// The --json form of a failure on standard output: outcome, error, tokens and cost.
void print_failure_json(const std::string& outcome, const std::string& error, const Usage& usage);

// Evaluation (eval_command.cpp, eval_report.cpp).

// Adds `eval` to the subcommands.
void add_eval_parser(py::object commands);

// The options several subcommands share: --db, and --offline with --debug.
void add_db_option(py::object command);
void add_model_options(py::object command);

// Runs `norviai eval`; returns the exit status.
int run_eval(py::object args);

}  // namespace norviai::cli
