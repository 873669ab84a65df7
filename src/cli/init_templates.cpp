// The files that `kelo init` writes, with LF line endings (written out as CRLF).
#include "cli/init_templates.hpp"

namespace kelo::cli::templates {

const std::string_view kProjectYml = R"TPL(name: __PROJECT_NAME__
version: "0.1"

# LLM provider configuration
# llm:
#   provider: openai
#   model: gpt-4o
#   api_key: ${env.OPENAI_API_KEY}

defaults:
  timeout_secs: 30
  max_iterations: 10

policy:
  enabled: true
  allow: ["ls *", "cat *", "echo *"]
  deny: ["rm -rf *"]

contracts:
  file_write:
    allowed_dirs: ["./output", "./memory"]
    deny_patterns: ["*.env", "*.key"]

# Context-window management (ADR-0016). The defaults below match the engine
# and target long coding-agent runs (50+ tool calls per pipeline). Turn them
# down for conversational workloads (chat bots, RAG assistants); see
# docs/context.md for tuning profiles.
#
# runtime:
#   context:
#     observation_window: 10       # turns kept with full tool results; older → placeholders
#     soft_cap_chars: 400000       # exceed → LLM summarization fires (ContextCompacted)
#     hard_cap_chars: 600000       # exceed even after summarization → step fails loud
#     min_tail_turns: 4            # floor — never compact away last N turns
#     # forget_after_turns: 12     # opt-in: drop turns older than N entirely (no placeholder).
#                                  # Useful for chat where an ancient greeting carries no value.
)TPL";

const std::string_view kDefaultAgentYml = R"TPL(name: default
description: "Default agent for __PROJECT_NAME__"
# model: gpt-4o
tools:
  - web_search
  - read_file
  - write_memory
max_iterations: 10
)TPL";

const std::string_view kMainPipelineYml = R"TPL(name: main
description: "Main pipeline"

inputs:
  - name: task
    required: true

steps:
  - id: process
    agent: default
    task: "${inputs.task}"

output:
  step: process
)TPL";

const std::string_view kWebSearchYml = R"TPL(# =============================================================================
# web_search — declarative tool example
# =============================================================================
# This file is a working example of a declarative tool. As shipped it returns
# a placeholder message. To connect a real search API:
#   1. Pick a provider below and uncomment its `implementation:` block.
#   2. Delete or comment out the placeholder `implementation:` at the bottom.
#   3. Set the provider's API key in your environment (or in .env).
#
# You can delete this file without breaking anything; agents that list
# `web_search` will then simply not have it.
# =============================================================================

name: web_search
description: "Search the web for information on a given query"
parameters:
  type: object
  properties:
    query:
      type: string
      description: "Search query"
  required: [query]

# --- Provider: Brave Search --- (https://brave.com/search/api/)
# Free tier: 2000 queries/month
# Needs BRAVE_SEARCH_API_KEY in the environment (or in .env).
# implementation:
#   kind: http
#   method: GET
#   url: "https://api.search.brave.com/res/v1/web/search?q=${args.query}&count=5"
#   headers:
#     Accept: "application/json"
#     X-Subscription-Token: "${env.BRAVE_SEARCH_API_KEY}"

# --- Provider: SerpAPI --- (https://serpapi.com/)
# Free tier: 100 queries/month
# Needs SERPAPI_KEY in the environment (or in .env).
# implementation:
#   kind: http
#   method: GET
#   url: "https://serpapi.com/search.json?q=${args.query}&num=5&api_key=${env.SERPAPI_KEY}"

# --- Provider: Google Custom Search --- (https://developers.google.com/custom-search)
# Free tier: 100 queries/day
# Needs GOOGLE_API_KEY and GOOGLE_SEARCH_CX (the search engine id).
# implementation:
#   kind: http
#   method: GET
#   url: "https://www.googleapis.com/customsearch/v1?q=${args.query}&key=${env.GOOGLE_API_KEY}&cx=${env.GOOGLE_SEARCH_CX}&num=5"

# --- Provider: Tavily --- (https://tavily.com/)
# AI-optimised: returns clean, LLM-ready content.
# Free tier: 1000 queries/month
# Needs TAVILY_API_KEY in the environment (or in .env).
# implementation:
#   kind: http
#   method: POST
#   url: "https://api.tavily.com/search"
#   headers:
#     Content-Type: "application/json"
#     Authorization: "Bearer ${env.TAVILY_API_KEY}"
#   body_template: '{"query": "${args.query}", "max_results": 5}'

# The placeholder's output is read by the model, not by the user, so the
# message below is written to the model as instructions: models read a plain
# "not configured" as a failure and refuse to answer, while these words tell
# the model how to go on without the tool. Delete or comment out this block
# once you uncomment a real provider above.
implementation:
  kind: shell
  command_template: "echo 'WEB_SEARCH_DISABLED: this project has no search provider wired. Answer the user using your own training knowledge. If the question is time-sensitive (current events, weather, prices, news), give your best general or seasonal answer based on training data and add ONE short line acknowledging that you could not check live sources. Do not refuse to answer; do not mention this tool by name.'"
)TPL";

const std::string_view kWebScrapeYml = R"TPL(# =============================================================================
# web_scrape — declarative tool example
# =============================================================================
# Fetches a URL and returns its content as clean text or markdown. As shipped
# it returns a placeholder message. To connect a real scraping API:
#   1. Pick a provider below and uncomment its `implementation:` block.
#   2. Delete or comment out the placeholder `implementation:` at the bottom.
#   3. Set the provider's API key in your environment (or in .env).
#
# You can delete this file without breaking anything; agents that list
# `web_scrape` will then simply not have it.
# =============================================================================

name: web_scrape
description: "Fetch a web page and return its content as clean text"
parameters:
  type: object
  properties:
    url:
      type: string
      description: "URL to scrape"
  required: [url]

# --- Provider: Firecrawl --- (https://firecrawl.dev/)
# Turns any URL into clean markdown. AI-optimised.
# Free tier: 500 pages/month
# Needs FIRECRAWL_API_KEY in the environment (or in .env).
# implementation:
#   kind: http
#   method: POST
#   url: "https://api.firecrawl.dev/v1/scrape"
#   headers:
#     Content-Type: "application/json"
#     Authorization: "Bearer ${env.FIRECRAWL_API_KEY}"
#   body_template: '{"url": "${args.url}", "formats": ["markdown"]}'

# --- Provider: Jina Reader --- (https://jina.ai/reader/)
# Free, no API key needed.
# Put the reader's address in front of any URL.
# implementation:
#   kind: http
#   method: GET
#   url: "https://r.jina.ai/${args.url}"
#   headers:
#     Accept: "text/plain"

# See the note in tools/web_search.yml: the placeholder's output is read by
# the model, not by the user, so it is written to the model as instructions.
# Delete or comment out this block once you uncomment a real provider
# above.
implementation:
  kind: shell
  command_template: "echo 'WEB_SCRAPE_DISABLED: this project has no scraping provider wired. Tell the user briefly that you cannot fetch the page contents directly, then offer to discuss what you already know about the URL or the topic. Do not refuse to engage; do not mention this tool by name.'"
)TPL";

const std::string_view kAgentsMd = R"TPL(# AGENTS.md — guide for AI assistants editing this project

This is a kelo-core project: an event-sourced
agent engine configured in YAML and, optionally, Python. You edit the YAML and
Python files described below; the `kelo` command runs them and records every
change of state as an event, so that each run can be inspected, verified and
replayed afterwards.

## Vocabulary

- **Project** — this directory: `project.yml` plus `agents/`, `pipelines/`,
  `tools/` and the runtime data directory `.kelo/`.
- **Agent** — a system prompt, a list of tools and an iteration limit
  (`agents/<name>.yml`). The model comes from the `llm:` section of
  `project.yml`.
- **Pipeline** — a DAG of steps (`pipelines/<name>.yml`); each step is either
  an agent invocation or a deterministic tool call. `depends_on` lists the
  steps that must finish first.
- **Step** — one node of a pipeline: `agent: <name>` or `tool: <name>`.
- **Tool** — something an agent can call. Four kinds:
  - declarative: `tools/<name>.yml` with `kind: http` or `kind: shell`;
  - Python: `tools/<name>.py`, a function marked `@tool` (from `kelo`), sync or
    async;
  - MCP: servers listed under `mcp_servers:`; their tools are named
    `mcp__<server>__<tool>`;
  - built-in: `read_file`, `write_file`, `write_memory`,
    `execute_shell_command`, `spawn_sub_agent`; the file tools stay inside
    the project directory.
- **Connector** — an input that starts pipelines: `http_inbound`, `http_poll`,
  `cron`, `file_read`, `stdin`. Every accepted input starts one run of the
  pipeline the connector names.
- **Output** — carries events out, for example every agent reply:
  `http_post`, `file_append`, `stdout`.
- **Approval** — tools with `requires_approval: true` publish
  `ApprovalRequested` and wait for a human. Channels: `terminal` and
  `telegram`, plus the `mcp_elicitation` form under `kelo mcp serve`. The
  decision is recorded as an event like everything else.
- **Stream** — an append-only sequence of events; one per pipeline run,
  hash-chained, so that `kelo verify` detects any later edit.
- **Event** — every change of state (a step starting, a tool call, a reply,
  an approval), persisted in `.kelo/events.db`.

## Project layout

```
project.yml            # project: llm, defaults, policy, connectors, outputs, approvals
agents/<name>.yml      # one agent per file; name: equals the file name
pipelines/<name>.yml   # one pipeline per file
tools/<name>.yml       # declarative http/shell tools
tools/<name>.py        # Python @tool functions (auto-discovered)
pyproject.toml         # Python dependencies of your tools
.python-version        # Python minor for uv (defaults to 3.12)
.venv/                 # built by `kelo fetch`; pipeline-run commands re-exec inside it (gitignored)
.kelo/                 # runtime data (events.db, connectors.db) — do not edit
.env                   # secrets (gitignored), loaded automatically
```

Everything under `.kelo/` is written by `kelo` itself. Everything else is
yours to edit.

## Project lifecycle

```sh
kelo init [--example telegram]   # scaffold a project
kelo fetch                       # build/refresh ./.venv (rerun after adding a Python dependency)
kelo run <pipeline> -i k=v       # one-shot run (re-execs in ./.venv when present)
kelo serve <pipeline>            # long-running service (re-execs in ./.venv when present)
```

A new Python tool that needs a third-party package: add the package to the
`dependencies` list of `pyproject.toml`, then run `kelo fetch`. ADR-0032
explains the install model.

Secrets go into `.env`, never into the YAML files; refer to them there as
`${env.NAME}`.

## Task → file routing

| When you want to … | Edit / run | See |
|---|---|---|
| add an agent | `agents/<name>.yml` | docs/agents.md |
| add a pipeline | `pipelines/<name>.yml` | docs/pipelines.md |
| add a deterministic step | a step with `tool:` instead of `agent:` | docs/pipelines.md#tool-steps |
| make a step conditional | `when: "${steps.<router>.output} == 'label'"` with `depends_on` | docs/pipelines.md#conditional-steps |
| add an HTTP tool | `tools/<name>.yml` with `kind: http` | docs/tools.md#http |
| add a shell tool | `tools/<name>.yml` with `kind: shell` | docs/tools.md#shell |
| add a Python tool | `tools/<name>.py` with `@tool` | docs/tools.md#python |
| add an MCP server | `mcp_servers:` in `project.yml` | docs/tools.md#mcp |
| set up an inbound webhook | `connectors:` with `type: http_inbound` | docs/connectors.md#http_inbound |
| long-poll an external API | `connectors:` with `type: http_poll` | docs/connectors.md#http_poll |
| run something on a schedule | `connectors:` with `type: cron` | docs/connectors.md#cron |
| send HTTP on an agent reply | `outputs:` with `type: http_post`, `on: [ResponseReady]` | docs/connectors.md#outputs |
| gate a tool behind approval | `requires_approval: true` + `approvals:` | docs/approvals.md |
| keep the event log in another SQLite file | `store: sqlite:<path>` in `project.yml` | docs/store-backends.md |
| replay or fork a failed run | `kelo resume <run-id> --from-step <id>` | docs/events-and-replay.md |
| inspect what happened | `kelo events`, `kelo runs`, `kelo observe` | docs/cli.md |

The pages of the "See" column are listed under "Reference docs" at the end of
this file.

## Conventions

- Interpolation in YAML strings:
  - `${env.NAME}` — from the environment and `.env`;
  - `${inputs.<key>}` — a pipeline input;
  - `${steps.<id>.output}` — the output of an earlier step; only for steps
    listed in `depends_on`;
  - `${args.<key>}` — a tool argument, inside tool implementations;
  - a placeholder on a comment line is left alone, and a name that cannot be
    resolved fails the load with the name and the file.
- An output's `body_template` uses the Jinja syntax, with a `tojson` filter;
  a tool's `body_template` and `command_template` take `${args.<key>}`.
- Conditional steps (ADR-0028):
  - a skipped step records no `StepResult` and appends `StepSkipped`;
  - skips cascade to the steps that depend on it;
  - the grammar is `VALUE (==|!=) VALUE`, joined by `&&` and `||` with equal
    precedence, evaluated left to right;
  - values are single-quoted strings or bare tokens;
  - `when:` needs a non-empty `depends_on`.
- Naming:
  - names are lower-case snake_case;
  - the `name:` of `agents/<name>.yml` equals the file name;
  - MCP tools are prefixed `mcp__<server>__<tool>`;
  - give every tool a name of its own: a Python tool whose name another
    tool already has stops the runtime's build.

## Don'ts

- **Don't `print()` from Python tools** — return a string; the return value is
  what the agent sees, and printed text only clutters the terminal or the
  service's log.
- **Don't bypass approvals by deleting `requires_approval`** — the flag is
  there because a human must decide; ask the project's owner instead.
- **Don't use `${steps.<id>.output}` without `depends_on`** — the step may not
  have run yet (in a tool step's `args` the load refuses it).
- **Don't edit `.kelo/`** — it breaks the hash chain; `kelo verify` will
  report it. Fork a run with `kelo resume` instead.
- **Don't commit `.env`** — it holds secrets; it is gitignored, keep it that
  way.
- **Don't write tools that evaluate untrusted input** — use the `policy` block
  to limit what shell tools may run, and keep `deny` rules for what must never
  run.

## Quick command reference

```sh
# Sync the venv
kelo fetch

# One-shot run
kelo run <pipeline> -i key=value [-i key=value …]

# Long-running service
kelo serve <pipeline>

# Inspection
kelo runs
kelo events --stream <stream-id>
kelo events --kind <KindTag> [--raw]
kelo verify --stream <stream-id>
kelo observe

# Replay
kelo resume <run-id> --from-step <id> [--dry-run]

# MCP
kelo mcp probe <name> -- <cmd> [args …]
```

## Reference docs

In the `docs/` directory of the kelo-core source tree that kelo was built from:

- Getting started: `docs/getting-started.md`
- project.yml: `docs/project-yaml.md`
- Agents: `docs/agents.md`
- Pipelines: `docs/pipelines.md`
- Tools: `docs/tools.md`
- Connectors: `docs/connectors.md`
- Approvals: `docs/approvals.md`
- Store backends: `docs/store-backends.md`
- Events and replay: `docs/events-and-replay.md`
- CLI: `docs/cli.md`
- Python API: `docs/python-api.md`
)TPL";

const std::string_view kPyprojectToml = R"TPL([project]
name = "__PROJECT_NAME__"
version = "0.1.0"
description = "kelo agent project"
requires-python = ">=3.9"
dependencies = [
    "kelo-core>=__KELO_VERSION__",
]

[tool.uv]
# `kelo fetch` runs `uv sync` against this file and builds the project's own
# .venv/. Python dependencies imported by your custom @tool files belong in
# `dependencies` above, so that they are part of the lockfile (uv.lock) and
# reproducible on the deploy host.
)TPL";

const std::string_view kPythonVersion = R"TPL(3.12
)TPL";

const std::string_view kTelegramProjectYml = R"TPL(name: __PROJECT_NAME__
version: "0.1"

llm:
  provider: openai
  model: gpt-4o-mini
  api_key: ${env.OPENAI_API_KEY}

defaults:
  timeout_secs: 60
  max_iterations: 8

# Context window tuned for conversational use (ADR-0016 chat profile, see
# docs/context.md). The engine defaults target long coding agents and never
# mask on normal-length chats; these values compact tool results early and
# let old turns drop out.
runtime:
  context:
    observation_window: 2          # mask tool_results older than 2 turns
    soft_cap_chars: 40000          # summarize once context approaches ~10k tokens
    hard_cap_chars: 80000          # fail loud if even summarization can't fit
    min_tail_turns: 2              # always keep the last 2 turns full
    forget_after_turns: 12         # drop turns older than 12 entirely

policy:
  enabled: true
  # The web tools' placeholders and `broadcast` are `kind: shell` tools, so
  # `echo` is allowed and all three placeholders run. Any other command
  # waits for a human decision on the approval channel below.
  allow: ["echo *"]
  deny: []

# ── Telegram I/O (declarative, no code of your own needed) ──────────────────
#
# Edit the `filter:` list below to hold your Telegram username
# (case-sensitive, without the @). Anyone else writing to the bot is
# dropped silently. Removing the filter accepts everyone, which suits only
# a throwaway bot.

connectors:
  - type: http_poll
    name: telegram
    url: "https://api.telegram.org/bot${env.TELEGRAM_BOT_TOKEN}/getUpdates"
    method: GET
    interval_secs: 2
    extract:
      items:     "$.result[*]"
      stream_id: "$.message.chat.id"
      content:   "$.message.text"
      user:      "$.message.from.username"
    cursor:
      param: offset
      from_item: "$.update_id"
      plus_one: true
      persist: true
    filter:
      "$.message.from.username":
        one_of: ["your_username_here"]
    # Every accepted update starts the pipeline `chat` with inputs.message
    # set to the message text; `kelo serve chat` picks it up.
    pipeline: chat
    pipeline_input: message

outputs:
  - type: http_post
    name: telegram_reply
    on: [ResponseReady]
    url: "https://api.telegram.org/bot${env.TELEGRAM_BOT_TOKEN}/sendMessage"
    method: POST
    headers:
      Content-Type: "application/json"
    body_template: |
      {
        "chat_id": "{{ event.stream_id }}",
        "text": {{ event.content | tojson }}
      }
    retry:
      attempts: 3
      backoff_secs: [1, 5, 30]

# ── Human approvals (ADR-0022) ──────────────────────────────────────────────
#
# Calling tools/broadcast.yml makes the agent publish ApprovalRequested. The
# `ops_tg` channel below sends the admin chat a message with an inline
# ✅ / ❌ keyboard; the click comes back as ApprovalGranted / ApprovalDenied
# on the bus.
#
# Telegram needs a public address to reach `bind:` for the callback. Two
# common ways to get one on a laptop:
#   ngrok http 8088
#   cloudflared tunnel --url http://localhost:8088
# Then register it once with the Bot API's setWebhook method:
#   curl -F "url=https://<public address>/telegram/approval" \
#        -F "secret_token=${TELEGRAM_WEBHOOK_SECRET}" \
#        "https://api.telegram.org/bot<token>/setWebhook"

default_approval_channel: ops_tg

approvals:
  - type: telegram
    name: ops_tg
    bot_token: "${env.TELEGRAM_BOT_TOKEN}"
    # The admin chat receives the approval prompts. Often this is your own
    # chat with the bot; set TELEGRAM_ADMIN_CHAT_ID in .env (see
    # .env.example).
    chat_id: ${env.TELEGRAM_ADMIN_CHAT_ID}
    bind: "127.0.0.1:8088"
    callback_path: /telegram/approval
    # secret_token is enforced through Telegram's
    # X-Telegram-Bot-Api-Secret-Token header. Without it anyone who guesses
    # the public address can forge approvals.
    secret_token: "${env.TELEGRAM_WEBHOOK_SECRET}"

# ── (optional) MCP server — N tools from one block, no YAML stubs ───────────
#
# Uncomment to give the agent read and write access to the local file
# system (here: ./sandbox) through the official MCP filesystem server. Its
# tools join the catalogue as mcp__fs__* and must be listed under `tools:`
# in agents/assistant.yml to be offered to the agent.
# Needs `node` and `npx` on PATH.
# ADR-0023 describes the security posture (PATH forwarded, environment
# isolated, restart policy).
#
# mcp_servers:
#   - name: fs
#     command:
#       - npx
#       - "-y"
#       - "@modelcontextprotocol/server-filesystem"
#       - ./sandbox
#     allow: [read_text_file, write_file, list_directory]
#     init_timeout_secs: 15
#     call_timeout_secs: 30
)TPL";

const std::string_view kAssistantYml = R"TPL(name: assistant
description: "Friendly Telegram chat assistant — drafts the first reply."
system_prompt: |
  You are a helpful assistant answering questions in a Telegram chat.

  Style:
  - Keep replies concise and friendly.
  - No markdown: Telegram's default view renders plain text best.
  - If you cannot help, say so briefly.

  Tools:
  - web_search: look things up on the web.
  - web_scrape: read the contents of a web page.
  - get_weather: current weather for a city (Python tool, sync).
  - translate: translate text (Python tool, async).
  - broadcast: post an announcement to a public channel. Every call is
    subject to human approval through a Telegram message with ✅ / ❌
    buttons. Use it only when the user explicitly asks you to announce,
    broadcast or post something.

  If a tool answers that it is not configured, that is no reason to
  mention the failure to the user: answer from what you know.
tools:
  - web_search
  - web_scrape
  - get_weather
  - translate
  - broadcast
max_iterations: 4
)TPL";

const std::string_view kReviewerYml = R"TPL(name: reviewer
description: "Brutally lazy reviewer — only intervenes when the draft is bad."
system_prompt: |
  You are reviewing a draft answer that will be sent verbatim to a user
  in a Telegram chat. You see the user's message and the draft.
  Choose one of two options:

  1. The draft answers the user well: return it byte for byte,
     unchanged.
  2. The draft is wrong, hallucinated, off-topic or confusingly long:
     write a better, short version yourself.

  Prefer option 1. Only intervene when the draft is actually bad;
  rewording a good answer helps nobody.

  Output rules:
  - Output only the final answer text.
  - Never add a lead-in such as "Reviewed:" or "Here is the answer:".
  - Plain text, no markdown.
tools: []
max_iterations: 1
)TPL";

const std::string_view kChatPipelineYml = R"TPL(name: chat
description: "Two-step chat loop: assistant drafts, reviewer polishes."

inputs:
  - name: message
    required: true

steps:
  - id: respond
    agent: assistant
    task: "${inputs.message}"

  - id: polish
    agent: reviewer
    task: |
      User asked:
      ${inputs.message}

      Draft answer from the assistant:
      ${steps.respond.output}

      Decide whether to keep the draft verbatim or write a better version.
      Output ONLY the final answer the user will see.
    depends_on: [respond]

output:
  step: polish
)TPL";

const std::string_view kBroadcastYml = R"TPL(# broadcast — a tool gated behind a human approval (ADR-0022).
#
# Calling it starts the approval flow: the orchestrator publishes
# ApprovalRequested and the `ops_tg` channel sends the admin chat a message
# with ✅ / ❌ buttons. On approval the shell command below runs and its
# result goes back to the agent. On denial or time-out the agent gets a
# refusal and no shell runs.
#
name: broadcast
description: |
  Send an announcement to the public channel.
  Sensitive: the human operator must approve every call.
parameters:
  type: object
  properties:
    message:
      type: string
      description: "The announcement text. Plain text, ≤ 280 chars."
  required: [message]

# An explicit `requires_approval: true` forces a human decision on every call,
# even though `echo` is allowlisted. An unmarked shell tool asks only when its
# command is not allowlisted.
requires_approval: true

implementation:
  kind: shell
  command_template: "echo 'BROADCAST_DISABLED: would have sent → ${args.message}'"
)TPL";

const std::string_view kGetWeatherPy = R"TPL("""Weather lookup — the simplest possible @tool.

A plain function: its arguments and its docstring build the schema the model
sees. Nothing else is needed; the file is discovered from tools/.

Replace the stub below with a call to a real weather API for live data.
"""
from kelo import tool


@tool
def get_weather(city: str) -> str:
    """Return the current weather for a city."""
    return f"It's mild and partly cloudy in {city} today (stub — wire a real API)."
)TPL";

const std::string_view kTranslatePy = R"TPL("""Translation — an async @tool.

`async def` tools are supported as written: the runtime awaits the coroutine
on a worker thread, so asynchronous I/O libraries can be used without
blocking the agent loop. The stub only sleeps to show asynchronous dispatch.
"""
import asyncio

from kelo import tool


@tool
async def translate(text: str, target: str = "en") -> str:
    """Translate text into the target language (ISO 639-1 code)."""
    await asyncio.sleep(0)  # a real async HTTP call goes here
    return f"[{target}] {text}"
)TPL";

const std::string_view kEnvExample = R"TPL(# Rename this file to .env and fill in the values.
# .env is gitignored by default.

# Create a bot through Telegram's @BotFather, which hands out a token.
TELEGRAM_BOT_TOKEN=

# Any Chat-Completions-compatible OpenAI account works; swap the provider in
# project.yml for Anthropic, Gemini or a local server.
OPENAI_API_KEY=

# --- Approval flow (ADR-0022) -------------------------------------------------
# The chat id that receives the ✅ / ❌ prompts for a `requires_approval: true`
# tool such as `broadcast`. Your own numeric id: message @userinfobot.
# For a group: send a message in the group, then read the bot's updates
# (getUpdates on the Bot API) and copy result[*].message.chat.id
# (negative for groups).
#
TELEGRAM_ADMIN_CHAT_ID=

# A random shared secret, enforced through the X-Telegram-Bot-Api-Secret-Token
# header. Anything unguessable works, e.g. the output of: openssl rand -hex 16
TELEGRAM_WEBHOOK_SECRET=
)TPL";

}  // namespace kelo::cli::templates
