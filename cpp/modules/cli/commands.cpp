// The command line: `norviai ask`, `norviai graph` and `norviai demo`. Progress goes to
// standard error, results to standard output, and an error is one clear line and a non-zero
// exit status (a traceback only with --debug).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "modules/cli/cli.hpp"

namespace norviai::cli {

namespace {

namespace common = norviai::py_common;

constexpr const char* kDemoQuestion =
    "Which five customers spent the most, and how much did each spend?";
constexpr const char* kPlaceholderVersion = "2024-02-01";
constexpr int kShownRows = 20;

py::object import(const char* name) { return py::module_::import(name); }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

void out(const std::string& line) { import("builtins").attr("print")(py::str(line)); }

void err(const std::string& line) {
  py::object stderr_stream = import("sys").attr("stderr");
  stderr_stream.attr("write")(py::str(line + "\n"));
  stderr_stream.attr("flush")();
}

class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ModelSource { kOffline, kService, kAzure, kOpenAi };

// The model service the environment names, if any.
std::optional<ModelSource> configured_source() {
  if (!env("NORVIAI_SERVICE_URL").empty()) return ModelSource::kService;
  if (!env("AZURE_OPENAI_ENDPOINT").empty()) return ModelSource::kAzure;
  if (!env("OPENAI_BASE_URL").empty() || !env("OPENAI_API_KEY").empty()) {
    return ModelSource::kOpenAi;
  }
  return std::nullopt;
}

ModelSource model_source(bool offline) {
  if (offline) return ModelSource::kOffline;
  if (const auto source = configured_source()) return *source;
  throw UserError(
      "no model is configured: set AZURE_OPENAI_ENDPOINT (with AZURE_OPENAI_API_KEY, "
      "OPENAI_API_VERSION, NORVIAI_DEPLOYMENT_SMALL and NORVIAI_DEPLOYMENT_LARGE), "
      "OPENAI_BASE_URL or OPENAI_API_KEY (with NORVIAI_MODEL_SMALL and NORVIAI_MODEL_LARGE), "
      "or NORVIAI_SERVICE_URL; or pass --offline for the bundled stand-in model");
}

std::string describe(ModelSource source) {
  switch (source) {
    case ModelSource::kOffline:
      return "the bundled offline stand-in model (scripted answers for the demo questions)";
    case ModelSource::kService:
      return "the deployments of the vendor service at " + env("NORVIAI_SERVICE_URL");
    case ModelSource::kAzure:
      return "Azure OpenAI at " + env("AZURE_OPENAI_ENDPOINT");
    case ModelSource::kOpenAi:
      return "the OpenAI-compatible server at " + (env("OPENAI_BASE_URL").empty()
                                                       ? std::string("the OpenAI default")
                                                       : env("OPENAI_BASE_URL"));
  }
  return "";
}

std::string required_env(const char* name) {
  std::string value = env(name);
  if (value.empty()) throw UserError(std::string(name) + " is not set");
  return value;
}

// The SQLAlchemy URL for --db: a URL, a SQLite file path, or the bundled sample.
py::object database_url(py::object db_argument) {
  std::string text = db_argument.is_none() ? "" : std::string(py::str(db_argument));
  std::string sqlite_path;
  if (text.empty()) {
    sqlite_path = common::package_path("data/sample.db");
    text = "sqlite:///" + sqlite_path;
  } else if (text.find("://") == std::string::npos) {
    sqlite_path = text;
    text = "sqlite:///" + text;
  }
  py::object url;
  try {
    url = import("sqlalchemy.engine").attr("make_url")(text);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    throw UserError("not a database URL: '" + text +
                    "' (expected e.g. postgresql+psycopg2://user:password@host:5432/name or a "
                    "SQLite file path)");
  }
  // Without a driver SQLAlchemy picks ones this package does not install.
  std::string driver = py::str(url.attr("drivername"));
  if (driver == "postgresql") url = url.attr("set")(py::arg("drivername") = "postgresql+psycopg2");
  if (driver == "mysql" || driver == "mariadb") {
    url = url.attr("set")(py::arg("drivername") = "mysql+mysqlconnector");
  }
  if (std::string(py::str(url.attr("get_backend_name")())) == "sqlite") {
    py::object database = url.attr("database");
    std::string path = database.is_none() ? "" : std::string(py::str(database));
    // The driver would create a missing file empty; a question about it makes no sense.
    if (path.empty() || path == ":memory:" ||
        !common::truthy(import("os").attr("path").attr("isfile")(path))) {
      throw UserError("SQLite database file not found: '" + (path.empty() ? text : path) + "'");
    }
  }
  return url;
}

py::object open_database(py::object url) {
  py::object text = url.attr("render_as_string")(py::arg("hide_password") = false);
  return import("norviai.askflow.custom_sql").attr("CustomSQLDatabase").attr("from_uri")(text);
}

py::object azure_settings(const char* class_name, py::object deployment, py::object endpoint,
                          py::object key, py::object version) {
  return import("norviai.settings")
      .attr(class_name)(py::arg("azure_deployment") = deployment,
                        py::arg("azure_endpoint") = endpoint, py::arg("api_key") = key,
                        py::arg("api_version") = version);
}

py::object sql_graph(py::object database, py::object small, py::object large) {
  return import("norviai.askflow.askflow")
      .attr("SQLGraph")(py::arg("custom_sql_db") = database, py::arg("config_35") = small,
                        py::arg("config_4") = large);
}

// Engine name of the agent front end for a SQLAlchemy URL.
py::str engine_name(py::object url) {
  std::string backend = py::str(url.attr("get_backend_name")());
  if (backend == "postgresql") return py::str("PostgreSQL");
  if (backend == "mysql" || backend == "mariadb") return py::str("MySQL");
  if (backend == "mssql") return py::str("MsSQL");
  if (backend == "sqlite") return py::str("SQLite");
  throw UserError(
      "the vendor service path supports PostgreSQL, MySQL, SQL Server and SQLite, "
      "not " +
      backend);
}

// Everything one question needs; the offline model lives as long as the agent.
struct Session {
  py::object agent;
  py::object offline_model = py::none();
  ModelSource source;

  ~Session() {
    if (!offline_model.is_none()) {
      try {
        offline_model.attr("stop")();
      } catch (py::error_already_set&) {
      }
    }
  }
};

void build_agent(Session& session, py::object url) {
  switch (session.source) {
    case ModelSource::kOffline: {
      session.offline_model = import("norviai.cli").attr("_OfflineModel")();
      py::object endpoint = session.offline_model.attr("base_url");
      session.agent =
          sql_graph(open_database(url),
                    azure_settings("AzureOpenAIChat35", py::str("offline-small"), endpoint,
                                   py::str("offline"), py::str(kPlaceholderVersion)),
                    azure_settings("AzureOpenAIChat4", py::str("offline-large"), endpoint,
                                   py::str("offline"), py::str(kPlaceholderVersion)));
      return;
    }
    case ModelSource::kService: {
      py::object port = url.attr("port");
      session.agent = import("norviai.agent")
                          .attr("create_agent")(py::str(env("NORVIAI_API_KEY")), engine_name(url),
                                                url.attr("database"), url.attr("username"),
                                                url.attr("password"), url.attr("host"), port);
      if (session.agent.is_none()) {
        throw UserError("the vendor service at " + env("NORVIAI_SERVICE_URL") +
                        " has no usable GPT-3.5 and GPT-4 deployments");
      }
      return;
    }
    case ModelSource::kAzure: {
      py::str endpoint(required_env("AZURE_OPENAI_ENDPOINT"));
      py::str key(required_env("AZURE_OPENAI_API_KEY"));
      py::str version(required_env("OPENAI_API_VERSION"));
      session.agent = sql_graph(
          open_database(url),
          azure_settings("AzureOpenAIChat35", py::str(required_env("NORVIAI_DEPLOYMENT_SMALL")),
                         endpoint, key, version),
          azure_settings("AzureOpenAIChat4", py::str(required_env("NORVIAI_DEPLOYMENT_LARGE")),
                         endpoint, key, version));
      return;
    }
    case ModelSource::kOpenAi: {
      std::string base_url = env("OPENAI_BASE_URL");
      std::string key = env("OPENAI_API_KEY");
      // A local server often takes any key, but the client insists on one.
      if (key.empty()) key = "not-needed";
      session.agent =
          import("norviai.askflow.askflow")
              .attr("_openai_graph")(
                  open_database(url), py::str(required_env("NORVIAI_MODEL_SMALL")),
                  py::str(required_env("NORVIAI_MODEL_LARGE")),
                  base_url.empty() ? py::object(py::none()) : py::str(base_url), py::str(key));
      return;
    }
  }
}

// Prints one line per graph step as it starts and as it ends, with its time.
py::object progress_handler() {
  PYBIND11_CONSTINIT static common::ProcessRef handler_class;
  if (!handler_class.get()) {
    py::module_ cli = py::module_::import("norviai.cli");
    py::object base = import("langchain_core.callbacks").attr("BaseCallbackHandler");
    auto node_name = [](py::kwargs kwargs) -> py::object {
      py::object metadata = kwargs.attr("get")("metadata");
      py::object name = kwargs.attr("get")("name");
      if (metadata.is_none() || name.is_none()) return py::none();
      // Only the node's own run: the runnables inside a node share its metadata.
      if (!name.equal(metadata.attr("get")("langgraph_node"))) return py::none();
      // langgraph's own entry and exit are no steps of ours.
      if (common::truthy(name.attr("startswith")("__"))) return py::none();
      return name;
    };
    py::object cls =
        common::ClassBuilder(cli, "_ProgressHandler", base)
            .method("__init__", "",
                    [](py::object self) {
                      self.attr("started") = py::dict();
                      self.attr("nodes") = py::dict();
                    })
            .method("on_chain_start", "serialized, inputs, **kwargs",
                    [node_name](py::object self, py::object, py::object, py::kwargs kwargs) {
                      py::object name = node_name(kwargs);
                      if (name.is_none()) return;
                      py::object run_id = kwargs["run_id"];
                      self.attr("started")[run_id] = import("time").attr("monotonic")();
                      self.attr("nodes")[run_id] = name;
                      err("  > " + std::string(py::str(name)));
                    })
            .method(
                "on_chain_end", "outputs, **kwargs",
                [](py::object self, py::object, py::kwargs kwargs) {
                  py::object run_id = kwargs["run_id"];
                  py::dict started = self.attr("started");
                  if (!started.contains(run_id)) return;
                  double seconds = import("time").attr("monotonic")().cast<double>() -
                                   started[run_id].cast<double>();
                  std::string name = py::str(self.attr("nodes")[run_id]);
                  started.attr("pop")(run_id);
                  err("  < " + name + " " + std::string(py::str("{:.2f}").format(seconds)) + " s");
                })
            .method("on_chain_error", "error, **kwargs",
                    [](py::object self, py::object, py::kwargs kwargs) {
                      py::object run_id = kwargs["run_id"];
                      py::dict started = self.attr("started");
                      if (!started.contains(run_id)) return;
                      std::string name = py::str(self.attr("nodes")[run_id]);
                      started.attr("pop")(run_id);
                      err("  x " + name + " failed");
                    })
            .finish();
    handler_class.set(cls);
  }
  return py::reinterpret_borrow<py::object>(handler_class.get())();
}

struct Answer {
  py::dict result;
  py::object tokens;
  py::object cost;
};

Answer ask_question(py::object agent, const std::string& question, py::object media) {
  import("os").attr("makedirs")(media, py::arg("exist_ok") = true);
  py::dict config = agent.attr("runnable_config").attr("copy")();
  py::list callbacks;
  callbacks.append(progress_handler());
  config["callbacks"] = callbacks;
  agent.attr("runnable_config") = config;

  py::dict inputs;
  inputs["user_question"] = question;
  inputs["save_path"] = media;
  Answer answer;
  common::with_block(import("langchain_community.callbacks").attr("get_openai_callback")(),
                     [&](py::object counter) {
                       py::object state = agent.attr("invoke")(inputs);
                       answer.result = import("norviai.agent").attr("_result_mapping")(state);
                       answer.tokens = counter.attr("total_tokens");
                       answer.cost = counter.attr("total_cost");
                       return py::none();
                     });
  return answer;
}

// The rows of the last result as an aligned table, or the text itself when it is not a
// plain list of tuples.
std::string rows_table(py::object results) {
  if (results.is_none() || py::len(results) == 0) return "(no rows)";
  py::object last = results.attr("__getitem__")(-1);
  py::object rows;
  try {
    rows = import("ast").attr("literal_eval")(last);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return std::string(py::str(last));
  }
  if (!py::isinstance<py::list>(rows) || py::len(rows) == 0) return std::string(py::str(last));
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> widths;
  size_t shown = 0;
  for (auto row : rows) {
    if (shown++ == kShownRows) break;
    std::vector<std::string> line;
    if (py::isinstance<py::tuple>(row)) {
      for (auto value : row) line.push_back(py::str(value));
    } else {
      line.push_back(py::str(row));
    }
    for (size_t i = 0; i < line.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], line[i].size());
    }
    cells.push_back(std::move(line));
  }
  std::string table;
  for (const auto& line : cells) {
    std::string text = " ";
    for (size_t i = 0; i < line.size(); ++i) {
      text += " " + line[i] + std::string(widths[i] - line[i].size(), ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    table += text + "\n";
  }
  size_t total = py::len(rows);
  if (total > kShownRows) {
    table += "  ... " + std::to_string(total - kShownRows) + " more rows\n";
  }
  if (!table.empty()) table.pop_back();
  return table;
}

void print_answer(const Answer& answer, bool as_json) {
  if (as_json) {
    out(py::str(import("json").attr("dumps")(answer.result, py::arg("indent") = 2,
                                             py::arg("default") = import("builtins").attr("str"),
                                             py::arg("ensure_ascii") = false)));
    return;
  }
  py::object output = answer.result["output"];
  out("Answer: " + (output.is_none() ? std::string("(none)") : std::string(py::str(output))));
  py::object queries = answer.result["generated_query"];
  if (!queries.is_none() && py::len(queries) > 0) {
    out("SQL: " + std::string(py::str(queries.attr("__getitem__")(-1))));
  }
  out("Rows:\n" + rows_table(answer.result["sql_execution_result"]));
  py::object image = answer.result["image_path"];
  if (common::truthy(image)) out("Plot: " + std::string(py::str(image)));
  out("Tokens: " + std::string(py::str(answer.tokens)) + ", cost: $" +
      std::string(py::str("{:.6f}").format(answer.cost)));
}

int run_ask(py::object args, const std::string& question, bool announce_source) {
  Session session;
  session.source = model_source(common::truthy(args.attr("offline")));
  if (announce_source) out("Using " + describe(session.source) + ".");
  py::object url = database_url(args.attr("db"));
  build_agent(session, url);
  Answer answer = ask_question(session.agent, question,
                               import("os").attr("path").attr("abspath")(args.attr("media")));
  print_answer(answer, common::truthy(args.attr("json")));
  if (session.source == ModelSource::kService) {
    import("norviai.api")
        .attr("send_user_question")(py::str(env("NORVIAI_API_KEY")), py::str(question),
                                    answer.tokens, answer.cost);
  }
  return 0;
}

int run_graph(py::object args) {
  py::object endpoint = py::str("http://127.0.0.1:9");
  py::object agent =
      sql_graph(open_database(database_url(py::none())),
                azure_settings("AzureOpenAIChat35", py::str("placeholder-small"), endpoint,
                               py::str("placeholder"), py::str(kPlaceholderVersion)),
                azure_settings("AzureOpenAIChat4", py::str("placeholder-large"), endpoint,
                               py::str("placeholder"), py::str(kPlaceholderVersion)));
  py::object png = args.attr("png");
  if (png.is_none()) {
    agent.attr("visualize_graph")();
  } else {
    agent.attr("visualize_graph")("png", png);
    out("Graph drawn to " + std::string(py::str(png)));
  }
  return 0;
}

py::object parser() {
  py::object argparse = import("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "norviai",
      py::arg("description") = "Ask questions of a relational database in plain language.");
  py::object commands =
      parser.attr("add_subparsers")(py::arg("dest") = "command", py::arg("required") = true);
  py::object ask = commands.attr("add_parser")("ask", py::arg("help") = "answer one question");
  ask.attr("add_argument")("question", py::arg("help") = "the question, in plain language");
  ask.attr("add_argument")(
      "--db", py::arg("metavar") = "URL",
      py::arg("help") = "SQLAlchemy URL or SQLite file (default: the bundled sample database)");
  for (py::object sub :
       {ask, commands.attr("add_parser")("demo", py::arg("help") = "ask the demo question on the "
                                                                   "bundled sample database")}) {
    sub.attr("add_argument")("--media", py::arg("metavar") = "DIR",
                             py::arg("default") = "norviai-media",
                             py::arg("help") = "folder for plots (default: norviai-media)");
    sub.attr("add_argument")("--json", py::arg("action") = "store_true",
                             py::arg("help") = "print the result mapping as JSON");
    sub.attr("add_argument")("--offline", py::arg("action") = "store_true",
                             py::arg("help") = "use the bundled offline stand-in model");
    sub.attr("add_argument")("--debug", py::arg("action") = "store_true",
                             py::arg("help") = "show tracebacks");
  }
  py::object graph =
      commands.attr("add_parser")("graph", py::arg("help") = "show the question graph");
  graph.attr("add_argument")("--png", py::arg("metavar") = "FILE",
                             py::arg("help") = "draw the graph to a PNG file instead");
  graph.attr("add_argument")("--debug", py::arg("action") = "store_true",
                             py::arg("help") = "show tracebacks");
  return parser;
}

// One line a user can act on, for the failures people meet.
std::string explain(py::handle error) {
  py::object openai = import("openai");
  py::object sqlalchemy_error = import("sqlalchemy.exc").attr("SQLAlchemyError");
  std::string name = py::str(py::type::handle_of(error).attr("__name__"));
  std::string text = py::str(error);
  if (auto newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
  if (py::isinstance(error, openai.attr("AuthenticationError"))) {
    return "the model service refused the key (HTTP 401): " + text;
  }
  if (py::isinstance(error, openai.attr("APITimeoutError"))) {
    return "the model service did not answer in time";
  }
  if (py::isinstance(error, openai.attr("APIConnectionError"))) {
    return "cannot reach the model service: " + text;
  }
  if (py::isinstance(error, openai.attr("APIStatusError"))) {
    return "the model service answered HTTP " + std::string(py::str(error.attr("status_code"))) +
           ": " + text;
  }
  if (py::isinstance(error, sqlalchemy_error)) return "database error: " + text;
  py::object requests_error = import("requests").attr("RequestException");
  if (py::isinstance(error, requests_error)) return "the vendor service failed: " + text;
  if (name == "FileNotFoundError" || name == "ValueError") return text;
  return name + ": " + text;
}

// Library chatter (deprecation warnings, step timings, the picker's import line) stays off
// standard output, which carries only results, and off the terminal unless --debug.
void quiet_libraries(bool debug) {
  py::object sys = import("sys");
  if (!debug) {
    // langchain turns its deprecation warnings back on when it is imported: import it first.
    import("langchain");
    import("warnings").attr("filterwarnings")("ignore");
    py::object logger = import("loguru").attr("logger");
    logger.attr("remove")();
    logger.attr("add")(sys.attr("stderr"), py::arg("level") = "WARNING");
  }
  py::object sink = debug ? sys.attr("stderr") : import("io").attr("StringIO")();
  common::with_block(import("contextlib").attr("redirect_stdout")(sink), [](py::object) {
    // The agent module also loads a .env file, so its settings count like the environment's.
    return import("norviai.agent");
  });
}

int main_entry(py::object argv) {
  py::object args = parser().attr("parse_args")(argv);
  std::string command = py::str(args.attr("command"));
  bool debug = common::truthy(args.attr("debug"));
  try {
    quiet_libraries(debug);
    if (command == "graph") return run_graph(args);
    if (command == "demo") {
      const bool configured = configured_source().has_value();
      args.attr("db") = py::none();
      if (!configured) {
        args.attr("offline") = true;
        out("No model settings in the environment: the demo runs on " +
            describe(ModelSource::kOffline) + ".");
      }
      out("Question: " + std::string(kDemoQuestion));
      return run_ask(args, kDemoQuestion, configured);
    }
    return run_ask(args, py::str(args.attr("question")), false);
  } catch (const UserError& error) {
    err(std::string("norviai: error: ") + error.what());
    return 1;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    if (debug) {
      import("traceback").attr("print_exception")(error.type(), error.value(), error.trace());
    }
    err("norviai: error: " + explain(error.value()));
    return 1;
  }
}

}  // namespace

void define_commands(py::module_& m) {
  common::def_signed(m, "main", "argv=None", &main_entry, py::arg("argv") = py::none());
}

}  // namespace norviai::cli
