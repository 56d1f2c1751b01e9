"""The `norviai` command as a user meets it: results, progress and one-line errors."""

import json
import os
import sqlite3
import subprocess
import sys
import time

import pytest

from support.model_server import fault, text_reply
from support.question_graph import NODE_NAMES

MODEL_VARIABLES = [
    "NORVIAI_SERVICE_URL",
    "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_API_KEY",
    "OPENAI_API_VERSION",
    "OPENAI_BASE_URL",
    "OPENAI_API_KEY",
    "NORVIAI_DEPLOYMENT_SMALL",
    "NORVIAI_DEPLOYMENT_LARGE",
    "NORVIAI_MODEL_SMALL",
    "NORVIAI_MODEL_LARGE",
]


def norviai(*arguments, cwd, timeout=120, **variables):
    environment = {key: value for key, value in os.environ.items() if key not in MODEL_VARIABLES}
    environment.update(variables)
    started = time.monotonic()
    completed = subprocess.run(
        [sys.executable, "-m", "norviai", *arguments],
        cwd=cwd,
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    completed.seconds = time.monotonic() - started
    return completed


def assert_one_clear_error(completed, *fragments):
    assert completed.returncode == 1
    assert "Traceback" not in completed.stderr
    errors = [line for line in completed.stderr.splitlines() if line.startswith("norviai: error:")]
    assert len(errors) == 1, completed.stderr
    for fragment in fragments:
        assert fragment in errors[0]


def test_graph_prints_every_step(tmp_path):
    completed = norviai("graph", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    for node in NODE_NAMES:
        assert node in completed.stdout
    png = tmp_path / "graph.png"
    assert norviai("graph", "--png", str(png), cwd=tmp_path).returncode == 0
    assert png.read_bytes().startswith(b"\x89PNG")


def test_demo_runs_offline_without_settings(tmp_path):
    completed = norviai("demo", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert "offline stand-in model" in lines[0]
    assert any(line.startswith("Answer: ") for line in lines)
    assert any(line.startswith("SQL: SELECT") for line in lines)
    # One progress line as each step starts and one as it ends, on standard error.
    assert "  > init_node" in completed.stderr
    assert "  < final_response_generation_node" in completed.stderr
    assert "  > " not in completed.stdout


def test_ask_json_prints_the_result_mapping_only(tmp_path):
    completed = norviai(
        "ask",
        "Which five customers spent the most, and how much did each spend?",
        "--offline",
        "--json",
        "--media",
        str(tmp_path / "media"),
        cwd=tmp_path,
    )
    assert completed.returncode == 0, completed.stderr
    result = json.loads(completed.stdout)
    assert list(result) == [
        "output",
        "python_code",
        "image_path",
        "generated_query",
        "sql_execution_result",
    ]
    assert result["generated_query"][-1].lstrip().upper().startswith("SELECT")
    assert (tmp_path / "media").is_dir()


@pytest.mark.parametrize(
    "arguments, fragments",
    [
        (["--db", "nonsense://host/db"], ["nonsense"]),
        (["--db", "postgresql://user:pw@127.0.0.1:1/shop"], ["database error", "port 1"]),
    ],
)
def test_bad_databases_fail_in_one_line(tmp_path, arguments, fragments):
    completed = norviai("ask", "How many orders?", "--offline", *arguments, cwd=tmp_path)
    assert_one_clear_error(completed, *fragments)


def offline_ask(*options):
    return ["ask", "How many orders?", "--offline", *options]


# Every way a password can reach the terminal: echoed back by us or by argparse, in a library's
# error or traceback, or in the model endpoint we announce.
@pytest.mark.parametrize(
    "arguments, variables, secret, echoed",
    [
        pytest.param(
            offline_ask("--db", "postgresql://admin:Hunter2-unparsed@db.example:notaport/shop"),
            {},
            "Hunter2-unparsed",
            "postgresql://admin:***@db.example:notaport/shop",
            id="url-that-does-not-parse",
        ),
        pytest.param(
            offline_ask("--debug", "--db", "postgresql://admin:S3cret-refused@127.0.0.1:1/shop"),
            {},
            "S3cret-refused",
            None,
            id="unreachable-server-with-traceback",
        ),
        pytest.param(
            offline_ask("--db", "postgresql://admin:p@ss w:rd'#%x@db.example:notaport/shop"),
            {},
            "p@ss w:rd'#%x",
            "postgresql://admin:***@db.example:notaport/shop",
            id="special-characters-unescaped",
        ),
        pytest.param(
            offline_ask("--dbx", "postgresql://admin:S3cret-argparse@db.example/shop"),
            {},
            "S3cret-argparse",
            "postgresql://admin:***@db.example/shop",
            id="argument-argparse-refuses",
        ),
        pytest.param(
            ["demo"],
            {
                "OPENAI_BASE_URL": "http://user:S3cret-endpoint@127.0.0.1:1/v1",
                "NORVIAI_MODEL_SMALL": "small",
                "NORVIAI_MODEL_LARGE": "large",
            },
            "S3cret-endpoint",
            "http://user:***@127.0.0.1:1/v1",
            id="model-endpoint-announced",
        ),
    ],
)
def test_passwords_are_never_printed(tmp_path, arguments, variables, secret, echoed):
    completed = norviai(*arguments, cwd=tmp_path, **variables)
    assert completed.returncode != 0
    printed = completed.stdout + completed.stderr
    assert secret not in printed
    if echoed is not None:
        assert echoed in printed


def test_missing_sqlite_file_is_never_created(tmp_path):
    missing = tmp_path / "missing.db"
    completed = norviai("ask", "How many orders?", "--offline", "--db", str(missing), cwd=tmp_path)
    assert_one_clear_error(completed, "SQLite database file not found", str(missing))
    assert not missing.exists()
    url = f"sqlite:///{missing}"
    assert_one_clear_error(norviai("ask", "q", "--offline", "--db", url, cwd=tmp_path), "not found")
    assert not missing.exists()


def test_no_model_configured_says_what_to_set(tmp_path):
    completed = norviai("ask", "How many orders?", cwd=tmp_path)
    assert_one_clear_error(completed, "AZURE_OPENAI_ENDPOINT", "OPENAI_BASE_URL", "--offline")


def test_unreachable_model_endpoint_fails_fast(tmp_path):
    completed = norviai(
        "ask",
        "How many orders?",
        cwd=tmp_path,
        OPENAI_BASE_URL="http://127.0.0.1:1/v1",
        OPENAI_API_KEY="k",
        NORVIAI_MODEL_SMALL="small",
        NORVIAI_MODEL_LARGE="large",
    )
    assert_one_clear_error(completed, "cannot reach the model service")
    assert completed.seconds < 60


def test_wrong_key_is_reported_as_such(tmp_path, model_server):
    model_server.api_key = "right-key"
    completed = norviai(
        "ask",
        "How many orders?",
        cwd=tmp_path,
        OPENAI_BASE_URL=model_server.openai_base_url,
        OPENAI_API_KEY="wrong-key",
        NORVIAI_MODEL_SMALL="small",
        NORVIAI_MODEL_LARGE="large",
    )
    assert_one_clear_error(completed, "refused the key", "401")


def orders_shop(tmp_path, rows=()):
    shop = tmp_path / "shop.db"
    with sqlite3.connect(shop) as connection:
        connection.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL)")
        connection.executemany("INSERT INTO orders VALUES (?, ?)", rows)
    return shop


def ask_served(tmp_path, model_server, *options, small="small", large="large"):
    """`norviai ask` of the orders question against the scripted server, media under m/."""
    return norviai(
        "ask",
        "How many orders?",
        *options,
        "--media",
        str(tmp_path / "m"),
        cwd=tmp_path,
        OPENAI_BASE_URL=model_server.openai_base_url,
        OPENAI_API_KEY="k",
        NORVIAI_MODEL_SMALL=small,
        NORVIAI_MODEL_LARGE=large,
    )


def test_openai_compatible_server_answers_through_chat_models(tmp_path, model_server):
    shop = orders_shop(tmp_path, [(1, 10.0), (2, 5.5)])
    model_server.on_tool("select_relevant_tables", {"relevant_tables": ["orders"]})
    model_server.on_tool("SQLQueryInput", {"sql_query": "SELECT COUNT(*) FROM orders"})
    model_server.on_tool("PythonCodeInput", {"code": "print('two orders')"})
    model_server.on_tool(
        "GenerationOutput", {"final_response": "There are 2 orders.", "image_path": ""}
    )
    model_server.respond_with(lambda request: text_reply("SELECT COUNT(*) FROM orders"))
    completed = ask_served(
        tmp_path, model_server, "--db", str(shop), small="small-model", large="large-model"
    )
    assert completed.returncode == 0, completed.stderr
    assert "Answer: There are 2 orders." in completed.stdout
    assert "SQL: SELECT COUNT(*) FROM orders" in completed.stdout
    assert "2" in completed.stdout.split("Rows:")[1]
    flavours = {request.flavour for request in model_server.requests}
    assert flavours == {"openai"}
    models = {request.body["model"] for request in model_server.requests}
    assert models == {"small-model", "large-model"}


def test_failure_is_one_whole_line_and_json_keeps_the_usage(tmp_path, model_server):
    # A refusal whose text runs over several lines (unusable tool arguments are a failed attempt
    # now, so the failure is the service's own).
    model_server.on_tool("select_relevant_tables", {"relevant_tables": ["orders"]})
    message = "SQLQueryInput was refused:\n  sql_query: field required\n  see the tool's schema"
    model_server.on_tool(
        "SQLQueryInput", fault(400, {"error": {"message": message, "type": "invalid_request_error"}})
    )
    completed = ask_served(tmp_path, model_server, "--json")
    assert_one_clear_error(completed, "SQLQueryInput", "sql_query")
    failure = json.loads(completed.stdout)
    assert failure["outcome"] == "failed"
    assert "sql_query" in failure["error"] and "\n" not in failure["error"]
    # The picker's call succeeded before the failure; its tokens are not lost.
    assert failure["tokens"] > 0 and failure["cost"] >= 0


@pytest.mark.parametrize("debug", [False, True])
def test_client_retry_lines_show_only_with_debug(tmp_path, model_server, debug):
    shop = orders_shop(tmp_path)
    model_server.on_tool("select_relevant_tables", {"relevant_tables": ["orders"]})
    # One refusal the client retries, then the query.
    model_server.on_tool(
        "SQLQueryInput", fault(503, retry_after=0.01), {"sql_query": "SELECT COUNT(*) FROM orders"}
    )
    model_server.on_tool("PythonCodeInput", {"code": "print(0)"})
    model_server.on_tool("GenerationOutput", {"final_response": "No orders.", "image_path": ""})
    model_server.respond_with(lambda request: text_reply("SELECT COUNT(*) FROM orders"))
    completed = ask_served(
        tmp_path, model_server, "--db", str(shop), *(["--debug"] if debug else [])
    )
    assert completed.returncode == 0, completed.stderr
    assert "Answer: No orders." in completed.stdout
    assert [r.forced_tool for r in model_server.requests].count("SQLQueryInput") == 2
    assert ("Retrying request to /chat/completions" in completed.stderr) == debug
