#!/usr/bin/env python3
"""tolva-lsp driven by a small client: every request, and each kind of bad input.

Usage: lsp_client_test.py TOLVA_LSP

Each bad input is followed by a request that must still be answered.
"""

import json
import os
import select
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = None
TIMEOUT = 60  # Seconds for one answer; sanitizer builds are slow.

PROGRAM = """\\ A program with mistakes for the checker.
:sq dup * ;
0 =total
( é 😀 ) .. dupp
3 sq +total
$total . $totl . cr
[ 2 sq ] execute
( 2 ) @two
"""


def units16(text):
    return len(text.encode("utf-16-le")) // 2


class Client:
    """Frames messages to a server process and reads its frames back."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([SERVER, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""
        self.next_id = 0
        self.notifications = []

    def send_raw(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def send(self, message):
        body = json.dumps(message).encode()
        self.send_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def request_async(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return self.next_id

    def read_bytes(self, count, deadline):
        while len(self.buffer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the server")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 1 << 16)
                if not chunk:
                    raise EOFError("the server closed its output")
                self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_message(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        header = b""
        while not header.endswith(b"\r\n\r\n"):
            header += self.read_bytes(1, deadline)
        length = None
        for line in header.decode().split("\r\n"):
            if line.lower().startswith("content-length:"):
                length = int(line.split(":")[1])
        return json.loads(self.read_bytes(length, deadline))

    def answer(self, wanted, timeout=TIMEOUT):
        """The response to request wanted; notifications on the way are kept."""
        while True:
            message = self.read_message(timeout)
            if "method" in message:
                self.notifications.append(message)
            elif message.get("id") == wanted:
                return message
            else:
                raise AssertionError(f"unexpected message {message}")

    def request(self, method, params=None):
        return self.answer(self.request_async(method, params))

    def notification(self, method):
        for at, message in enumerate(self.notifications):
            if message["method"] == method:
                return self.notifications.pop(at)
        while True:
            message = self.read_message()
            if message.get("method") == method:
                return message
            self.notifications.append(message)

    def initialize(self, encodings=None):
        capabilities = {}
        if encodings:
            capabilities["general"] = {"positionEncodings": encodings}
        answer = self.request("initialize", {"processId": None, "rootUri": None,
                                             "capabilities": capabilities})
        self.notify("initialized", {})
        return answer

    def open(self, uri, text):
        self.notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "tolva", "version": 1, "text": text}})
        return self.notification("textDocument/publishDiagnostics")["params"]

    def finish(self, shutdown=True):
        if shutdown:
            self.request("shutdown")
        self.notify("exit", None)
        self.process.stdin.close()
        status = self.process.wait(timeout=TIMEOUT)
        self.process.stdout.close()
        self.process.stderr.close()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass


def position(text, line_index, column_text, encoding="utf-16"):
    """The protocol position of the first occurrence of column_text on a line."""
    line = text.split("\n")[line_index]
    before = line[:line.index(column_text)]
    return {"line": line_index,
            "character": units16(before) if encoding == "utf-16" else len(before.encode())}


class ServedDocument(unittest.TestCase):
    """One server with PROGRAM open, asked everything."""

    uri = "file:///tmp/tolva%20lsp/program.tv"

    def setUp(self):
        self.client = Client()
        self.addCleanup(self.client.kill)
        self.init = self.client.initialize()
        self.diagnostics = self.client.open(self.uri, PROGRAM)

    def ask(self, method, line, token, **extra):
        params = {"textDocument": {"uri": self.uri},
                  "position": position(PROGRAM, line, token), **extra}
        return self.client.request(method, params)

    def test_capabilities_and_a_clean_exit(self):
        result = self.init["result"]
        self.assertEqual(result["capabilities"]["positionEncoding"], "utf-16")
        self.assertEqual(result["capabilities"]["textDocumentSync"]["change"], 2)
        self.assertEqual(result["serverInfo"]["name"], "tolva-lsp")
        self.assertEqual(self.client.finish(), 0)

    def test_diagnostics_with_utf16_ranges(self):
        self.assertEqual(self.diagnostics["uri"], self.uri)
        found = {(d["code"], d["range"]["start"]["line"], d["range"]["start"]["character"],
                  d["range"]["end"]["character"], d["severity"])
                 for d in self.diagnostics["diagnostics"]}
        line3 = PROGRAM.split("\n")[3]
        start = units16(line3[:line3.index("dupp")])
        self.assertIn(("unknown-word", 3, start, start + 4, 2), found)
        line5 = PROGRAM.split("\n")[5]
        start = len(line5[:line5.index("$totl")])
        self.assertIn(("unset-variable", 5, start, start + 5, 2), found)
        self.assertEqual(len(found), 2, self.diagnostics)
        message = next(d for d in self.diagnostics["diagnostics"] if d["code"] == "unknown-word")
        self.assertIn("did you mean 'dup'?", message["message"])

    def test_changes_incremental_and_full_and_save(self):
        line3 = PROGRAM.split("\n")[3]
        start = units16(line3[:line3.index("dupp")])
        # Incremental: "dupp" becomes "dup".
        self.client.notify("textDocument/didChange", {
            "textDocument": {"uri": self.uri, "version": 2},
            "contentChanges": [{"range": {"start": {"line": 3, "character": start + 3},
                                          "end": {"line": 3, "character": start + 4}},
                                "text": ""}]})
        params = self.client.notification("textDocument/publishDiagnostics")["params"]
        self.assertEqual(params["version"], 2)
        # "dup" on the empty stack is a mistake of its own now.
        self.assertEqual([d["code"] for d in params["diagnostics"]],
                         ["stack-underflow", "unset-variable"])
        # A second edit inserts a mistake after a non-ASCII character.
        self.client.notify("textDocument/didChange", {
            "textDocument": {"uri": self.uri, "version": 3},
            "contentChanges": [{"range": {"start": {"line": 3, "character": 2},
                                          "end": {"line": 3, "character": 2}},
                                "text": "x "},
                               {"range": {"start": {"line": 0, "character": 0},
                                          "end": {"line": 0, "character": 0}},
                                "text": "sqq\n"}]})
        params = self.client.notification("textDocument/publishDiagnostics")["params"]
        codes = sorted((d["code"], d["range"]["start"]["line"]) for d in params["diagnostics"])
        self.assertEqual(codes, [("unknown-word", 0), ("unset-variable", 6)])
        # An edit whose range ends after a character of two UTF-16 units.
        client = Client()
        self.addCleanup(client.kill)
        client.initialize()
        start = units16("( 😀 ) .. ")
        params = client.open("file:///e.tv", "( 😀 ) .. dupp\n")
        self.assertEqual(params["diagnostics"][0]["range"]["start"]["character"], start)
        client.notify("textDocument/didChange", {
            "textDocument": {"uri": "file:///e.tv", "version": 2},
            "contentChanges": [{"range": {"start": {"line": 0, "character": 2},
                                          "end": {"line": 0, "character": 4}}, "text": "é"}]})
        params = client.notification("textDocument/publishDiagnostics")["params"]
        self.assertEqual(params["diagnostics"][0]["range"]["start"]["character"], start - 1)
        self.assertEqual(client.finish(), 0)
        # Full: the whole text replaced.
        self.client.notify("textDocument/didChange", {
            "textDocument": {"uri": self.uri, "version": 4},
            "contentChanges": [{"text": "1 2 + . cr\n"}]})
        params = self.client.notification("textDocument/publishDiagnostics")["params"]
        self.assertEqual(params["diagnostics"], [])
        self.client.notify("textDocument/didSave", {"textDocument": {"uri": self.uri}})
        params = self.client.notification("textDocument/publishDiagnostics")["params"]
        self.assertEqual((params["version"], params["diagnostics"]), (4, []))
        self.client.notify("textDocument/didClose", {"textDocument": {"uri": self.uri}})
        params = self.client.notification("textDocument/publishDiagnostics")["params"]
        self.assertEqual(params["diagnostics"], [])
        answer = self.ask("textDocument/hover", 1, "dup")
        self.assertIsNone(answer["result"])

    def complete(self, line, text):
        """Completion at the end of text inserted as a new line at line."""
        self.client.notify("textDocument/didChange", {
            "textDocument": {"uri": self.uri, "version": 9},
            "contentChanges": [{"range": {"start": {"line": line, "character": 0},
                                          "end": {"line": line, "character": 0}},
                                "text": text + "\n"}]})
        self.client.notification("textDocument/publishDiagnostics")
        answer = self.client.request("textDocument/completion", {
            "textDocument": {"uri": self.uri},
            "position": {"line": line, "character": units16(text)}})
        return {item["label"]: item for item in answer["result"]["items"]}

    def test_completion_by_sigil(self):
        items = self.complete(6, "1 $to")
        self.assertEqual(list(items), ["$total"])
        edit = items["$total"]["textEdit"]
        self.assertEqual(edit["newText"], "total")
        self.assertEqual(edit["range"]["start"], {"line": 6, "character": 3})
        self.assertEqual(edit["range"]["end"], {"line": 6, "character": 5})

        items = self.complete(6, "du")
        self.assertEqual(items["dup"]["detail"], "( a -- a a )")
        self.assertEqual(items["dup"]["textEdit"]["newText"], "dup")
        self.assertNotIn("drop", items)
        items = self.complete(6, "'s")
        self.assertIn("'sq", items)
        self.assertIn("'swap", items)
        self.assertEqual(items["'sq"]["textEdit"]["newText"], "sq")
        self.assertNotIn("'total", items)
        items = self.complete(6, "")
        for name in ("sq", "two", "dup", "true", ".input", "included", "bye"):
            self.assertIn(name, items)
        self.assertNotIn("total", items)
        self.assertIn("sq", items["sq"]["detail"])
        items = self.complete(6, "-")
        self.assertIn("-total", items)
        self.assertIn("-rot", items)
        self.assertEqual(items["-rot"]["textEdit"]["newText"], "-rot")
        items = self.complete(6, "( $to")
        self.assertEqual(items, {})

    def test_hover(self):
        hover = self.ask("textDocument/hover", 1, "dup")["result"]
        self.assertIn("dup ( a -- a a )", hover["contents"]["value"])
        self.assertIn("copies the top value", hover["contents"]["value"])
        self.assertEqual(hover["range"]["start"], {"line": 1, "character": 4})
        hover = self.ask("textDocument/hover", 4, "sq")["result"]["contents"]["value"]
        self.assertIn("defined at line 2", hover)
        self.assertIn(":sq dup * ;", hover)
        hover = self.ask("textDocument/hover", 5, "$total")["result"]["contents"]["value"]
        self.assertIn("( -- v )", hover)
        self.assertIn("line 3: `0 =total`", hover)
        self.assertIn("line 5: `3 sq +total`", hover)
        hover = self.ask("textDocument/hover", 3, "..")["result"]["contents"]["value"]
        self.assertIn("prints text", hover)
        self.assertIsNone(self.ask("textDocument/hover", 3, "é")["result"])

    def test_definition_and_references(self):
        answer = self.ask("textDocument/definition", 6, "sq")["result"]
        self.assertEqual(answer, [{"uri": self.uri, "range": {
            "start": {"line": 1, "character": 0}, "end": {"line": 1, "character": 3}}}])
        answer = self.ask("textDocument/definition", 5, "$total")["result"]
        self.assertEqual([a["range"]["start"] for a in answer], [{"line": 2, "character": 2}])
        self.assertIsNone(self.ask("textDocument/definition", 1, "dup")["result"])
        answer = self.ask("textDocument/references", 4, "sq",
                          context={"includeDeclaration": True})["result"]
        self.assertEqual([a["range"]["start"]["line"] for a in answer], [1, 4, 6])
        answer = self.ask("textDocument/references", 4, "sq",
                          context={"includeDeclaration": False})["result"]
        self.assertEqual([a["range"]["start"]["line"] for a in answer], [4, 6])
        answer = self.ask("textDocument/references", 2, "=total",
                          context={"includeDeclaration": True})["result"]
        self.assertEqual([a["range"]["start"]["line"] for a in answer], [2, 4, 5])

    def test_document_symbols(self):
        answer = self.client.request("textDocument/documentSymbol",
                                     {"textDocument": {"uri": self.uri}})["result"]
        self.assertEqual([(s["name"], s["kind"]) for s in answer],
                         [("sq", 12), ("total", 13), ("two", 14)])
        self.assertEqual(answer[0]["range"]["end"], {"line": 1, "character": 11})
        self.assertEqual(answer[0]["selectionRange"]["start"], {"line": 1, "character": 1})

    def test_rename(self):
        answer = self.ask("textDocument/prepareRename", 4, "sq")["result"]
        self.assertEqual(answer["placeholder"], "sq")
        answer = self.ask("textDocument/rename", 4, "sq", newName="square")["result"]
        edits = answer["changes"][self.uri]
        self.assertEqual([(e["range"]["start"]["line"], e["range"]["start"]["character"],
                           e["newText"]) for e in edits],
                         [(1, 1, "square"), (4, 2, "square"), (6, 4, "square")])
        answer = self.ask("textDocument/rename", 5, "$total", newName="sum")["result"]
        self.assertEqual(len(answer["changes"][self.uri]), 3)
        for bad in ("", "two words", "dup", "true", "two"):
            answer = self.ask("textDocument/rename", 4, "sq", newName=bad)
            self.assertEqual(answer["error"]["code"], -32803, bad)
        # "-rot" is a word, so the variable cannot become "rot".
        self.client.notify("textDocument/didChange", {
            "textDocument": {"uri": self.uri, "version": 5},
            "contentChanges": [{"text": "1 =x 2 -x\n"}]})
        self.client.notification("textDocument/publishDiagnostics")
        answer = self.client.request("textDocument/rename", {
            "textDocument": {"uri": self.uri}, "position": {"line": 0, "character": 3},
            "newName": "rot"})
        self.assertEqual(answer["error"]["code"], -32803)
        self.assertIsNone(self.ask("textDocument/prepareRename", 1, "dup")["result"])


class ReadAsTolvaReads(unittest.TestCase):
    """Names in comments, texts and after a lone backslash are no names; words that start
    with a sigil are words."""

    TEXT = (":sq dup * ; \\ sq after a lone backslash\n"
            "/* sq $x */ ( sq ) ..\n"
            "[ ( sq ) .. sq ] /twice\n"
            "1 2 3 -rot =x $x 'twice ?sq /mod\n")

    def test_references_and_symbols(self):
        client = Client()
        self.addCleanup(client.kill)
        client.initialize()
        client.open("file:///r.tv", self.TEXT)
        answer = client.request("textDocument/references", {
            "textDocument": {"uri": "file:///r.tv"}, "position": {"line": 0, "character": 1},
            "context": {"includeDeclaration": True}})["result"]
        self.assertEqual([(a["range"]["start"]["line"], a["range"]["start"]["character"])
                          for a in answer], [(0, 0), (2, 12), (3, 24)])
        answer = client.request("textDocument/documentSymbol",
                                {"textDocument": {"uri": "file:///r.tv"}})["result"]
        self.assertEqual([(s["name"], s["kind"]) for s in answer],
                         [("sq", 12), ("twice", 12), ("x", 13)])
        answer = client.request("textDocument/references", {
            "textDocument": {"uri": "file:///r.tv"}, "position": {"line": 3, "character": 13},
            "context": {"includeDeclaration": True}})["result"]
        self.assertEqual([a["range"]["start"] for a in answer],
                         [{"line": 3, "character": 11}, {"line": 3, "character": 14}])
        for line, character in ((1, 4), (2, 5), (0, 14), (3, 7)):
            answer = client.request("textDocument/definition", {
                "textDocument": {"uri": "file:///r.tv"},
                "position": {"line": line, "character": character}})
            self.assertIsNone(answer["result"], (line, character))
        hover = client.request("textDocument/hover", {
            "textDocument": {"uri": "file:///r.tv"}, "position": {"line": 3, "character": 7}})
        self.assertIn("-rot ( a b c -- c a b )", hover["result"]["contents"]["value"])
        for character, expected in ((0, "starts a comment"), (3, None), (9, "ends a comment"),
                                    (12, "starts a text"), (14, None), (17, "ends a text")):
            hover = client.request("textDocument/hover", {
                "textDocument": {"uri": "file:///r.tv"},
                "position": {"line": 1, "character": character}})["result"]
            if expected is None:
                self.assertIsNone(hover, character)
            else:
                self.assertIn(expected, hover["contents"]["value"], character)
        self.assertEqual(client.finish(), 0)


class Encodings(unittest.TestCase):
    def test_utf8_when_offered(self):
        client = Client()
        self.addCleanup(client.kill)
        answer = client.initialize(["utf-8", "utf-16"])
        self.assertEqual(answer["result"]["capabilities"]["positionEncoding"], "utf-8")
        params = client.open("file:///p.tv", PROGRAM)
        expected = position(PROGRAM, 3, "dupp", "utf-8")
        starts = [d["range"]["start"] for d in params["diagnostics"]
                  if d["code"] == "unknown-word"]
        self.assertEqual(starts, [expected])
        hover = client.request("textDocument/hover", {
            "textDocument": {"uri": "file:///p.tv"},
            "position": {"line": 3, "character": expected["character"] - 2}})["result"]
        self.assertIn("prints text", hover["contents"]["value"])
        # A position inside a character, or past the line, is clamped, not trusted.
        hover = client.request("textDocument/hover", {
            "textDocument": {"uri": "file:///p.tv"},
            "position": {"line": 99, "character": 10**12}})
        self.assertIsNone(hover["result"])
        self.assertEqual(client.finish(), 0)


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class BadInput(unittest.TestCase):
    def setUp(self):
        self.client = Client()
        self.addCleanup(self.client.kill)

    def still_serving(self):
        answer = self.client.request("textDocument/documentSymbol",
                                     {"textDocument": {"uri": "file:///none.tv"}})
        self.assertEqual(answer.get("result"), [], answer)

    def test_before_initialize(self):
        answer = self.client.request("textDocument/hover", {})
        self.assertEqual(answer["error"]["code"], -32002)
        self.client.notify("textDocument/didOpen", {"textDocument": {
            "uri": "file:///a.tv", "languageId": "tolva", "version": 1, "text": "dupp"}})
        self.client.initialize()
        self.assertEqual(self.client.notifications, [])  # The early didOpen was dropped.
        answer = self.client.request("initialize", {"capabilities": {}})
        self.assertEqual(answer["error"]["code"], -32600)
        self.still_serving()

    def test_malformed_messages(self):
        self.client.initialize()
        def framed(body):
            return b"Content-Length: %d\r\n\r\n" % len(body) + body
        cases = [
            (framed(b'{"jsonrp'), -32700),
            (b"Content-Type: x\r\n\r\n", -32700),
            (framed(b"[1,2"), -32700),
            (framed(b"[1,2]"), -32600),
            (framed(b"{}"), -32600),
            (framed(b'{"jsonrpc":"2.0","id":[1],"method":1}'), -32600),
            # Invalid UTF-8 inside a string, and a lone surrogate escape.
            (framed(b'{"jsonrpc":"2.0","id":7,"method":"x\xff\xfe"}'), -32700),
            (framed(b'{"jsonrpc":"2.0","id":7,"method":"\\udc00"}'), -32700),
        ]
        deep = b"[" * 1_000_000 + b"]" * 1_000_000
        cases.append((framed(deep), -32600))
        for data, code in cases:
            with self.subTest(data=data[:60]):
                self.client.send_raw(data)
                answer = self.client.read_message()
                self.assertEqual(answer["error"]["code"], code, answer)
                self.assertIsNone(answer["id"])
                self.still_serving()
        # A header glued to the end of a broken body is found again.
        self.client.send_raw(b"Content-Length: 3\r\n\r\nabc")
        self.assertEqual(self.client.read_message()["error"]["code"], -32700)
        self.client.send_raw(b"junk junk\r\n\r\n")
        self.assertEqual(self.client.read_message()["error"]["code"], -32700)
        self.still_serving()

    def test_methods_params_and_shutdown(self):
        self.client.initialize()
        answer = self.client.request("textDocument/formatting", {})
        self.assertEqual(answer["error"]["code"], -32601)
        self.client.notify("$/setTrace", {"value": "off"})
        self.client.notify("workspace/noSuchThing", {})
        self.still_serving()  # Unknown notifications get no answer.
        for params in ({}, {"textDocument": {"uri": "file:///a.tv"}},
                       {"textDocument": {"uri": "file:///a.tv"},
                        "position": {"line": -1, "character": 0}},
                       {"textDocument": 5, "position": "x"}):
            self.client.open("file:///a.tv", "1 2 +\n")
            answer = self.client.request("textDocument/hover", params)
            self.assertEqual(answer["error"]["code"], -32602, params)
        # A notification with bad params is dropped with a message; the server goes on.
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": "file:///a.tv"},
                                                      "contentChanges": "x"})
        self.assertEqual(self.client.notification("window/showMessage")["params"]["type"], 1)
        self.still_serving()
        self.assertIsNone(self.client.request("shutdown")["result"])
        answer = self.client.request("textDocument/hover", {})
        self.assertEqual(answer["error"]["code"], -32600)
        self.client.notify("exit", None)
        self.assertEqual(self.client.process.wait(timeout=TIMEOUT), 0)

    def test_huge_documents(self):
        self.client.initialize()
        text = b"1 " * (50 << 20)  # 100 MB
        body = (b'{"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":'
                b'{"uri":"file:///big.tv","languageId":"tolva","version":1,"text":"'
                + text + b'"}}}')
        writer = threading.Thread(target=self.client.send_raw,
                                  args=(b"Content-Length: %d\r\n\r\n" % len(body) + body,))
        writer.start()
        answer = self.client.read_message(timeout=300)
        writer.join()
        self.assertEqual(answer["error"]["code"], -32600)
        self.assertIn("dropped unread", answer["error"]["message"])
        self.still_serving()
        peak = peak_memory_kib(self.client.process.pid)
        self.assertLess(peak, 150 * 1024, f"peak memory {peak} KiB")
        # Below the message limit but above the document limit (1 MiB): not kept, and said so.
        self.client.notify("textDocument/didOpen", {"textDocument": {
            "uri": "file:///big.tv", "languageId": "tolva", "version": 1,
            "text": "1 " * (5 << 19)}})
        message = self.client.notification("window/showMessage")["params"]
        self.assertIn("is not read", message["message"])
        self.still_serving()
        # Growing a document past the limit by changes closes it.
        self.client.open("file:///grow.tv", "1\n")
        for version in range(2, 5):
            self.client.notify("textDocument/didChange", {
                "textDocument": {"uri": "file:///grow.tv", "version": version},
                "contentChanges": [{"range": {"start": {"line": 0, "character": 0},
                                              "end": {"line": 0, "character": 0}},
                                    "text": "2 " * (3 << 16)}]})
        for version in (2, 3):  # Still within the limit: checked.
            params = self.client.notification("textDocument/publishDiagnostics")["params"]
            self.assertEqual(params["version"], version)
        message = self.client.notification("window/showMessage")["params"]
        self.assertIn("is closed", message["message"])
        params = self.client.notification("textDocument/publishDiagnostics")["params"]
        self.assertEqual(params["diagnostics"], [])
        self.still_serving()

    def test_many_findings(self):
        self.client.initialize()
        params = self.client.open("file:///many.tv", "x " * 100000)
        self.assertEqual(len(params["diagnostics"]), 1000)

    def test_exit_without_shutdown_and_end_of_input(self):
        self.client.initialize()
        self.assertEqual(self.client.finish(shutdown=False), 1)
        client = Client()
        self.addCleanup(client.kill)
        client.initialize()
        client.send_raw(b"Content-Length: 100\r\n\r\n{")
        client.process.stdin.close()
        self.assertEqual(client.process.wait(timeout=TIMEOUT), 1)
        client = Client()
        self.addCleanup(client.kill)
        client.notify("exit", None)
        self.assertEqual(client.process.wait(timeout=TIMEOUT), 1)


class CommandLine(unittest.TestCase):
    def test_options(self):
        for arguments, status, stream, text in ((["--version"], 0, "stdout", "tolva-lsp "),
                                                (["--help"], 0, "stdout", "Usage:"),
                                                (["--bogus"], 2, "stderr", "unknown argument")):
            result = subprocess.run([SERVER, *arguments], capture_output=True, text=True,
                                    timeout=TIMEOUT, stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, status)
            self.assertIn(text, getattr(result, stream))


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
