"""A chat-completions server on 127.0.0.1 that plays the model for the command-line tests.

It answers each POST with the next of its scripted answers, and once they are used up with its standing
one. An answer is `{"content": text}`, optionally with `"tool_calls"`, or `{"status": code, "body": text}`
for an error. Every request is recorded (path, headers, parsed JSON body) in the order it came.
"""

import collections
import http.server
import json
import threading

Request = collections.namedtuple("Request", "path headers body")

OUT_OF_ANSWERS = {"content": "out of answers"}


def tool_call(call_id, name, args):
    """One entry of an answer's `tool_calls`."""
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}


class ChatServer(http.server.ThreadingHTTPServer):
    """Serves from a daemon thread as soon as it is made; `close()` (or leaving a `with`) stops it."""

    daemon_threads = True

    def __init__(self, answers=(), then=OUT_OF_ANSWERS):
        super().__init__(("127.0.0.1", 0), ChatHandler)
        self.lock = threading.Lock()
        self.script(answers, then)
        self.recorded = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def script(self, answers, then=OUT_OF_ANSWERS):
        """The next requests get `answers` in order, every later one `then`."""
        with self.lock:
            self.answers = list(answers)
            self.then = then

    @property
    def requests(self):
        """The requests received so far, in order."""
        with self.lock:
            return list(self.recorded)

    def answer(self, request):
        """The answer to `request` (called under the lock)."""
        return self.answers.pop(0) if self.answers else self.then

    def close(self):
        self.shutdown()
        self.server_close()

    def __exit__(self, *exc):
        self.close()


class ChatHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        request = Request(self.path, dict(self.headers), json.loads(raw))
        with self.server.lock:
            self.server.recorded.append(request)
            answer = self.server.answer(request)
        if "status" in answer:
            data = answer["body"].encode()
            self.send_response(answer["status"])
        else:
            message = {"role": "assistant", "content": answer.get("content")}
            if "tool_calls" in answer:
                message["tool_calls"] = answer["tool_calls"]
            data = json.dumps({"model": "m", "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
                               "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode()
            self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass
