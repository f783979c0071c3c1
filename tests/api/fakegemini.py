"""A local stand-in for the Gemini API at the AI client's base setting (QV_GEMINI_API_URL): it
answers generateContent requests with scripted model texts (the last one repeats) and records
each request's path, API key and prompt. While `gate` is cleared, answers wait for it (at most
20 s), so a test can hold a request open."""
import http.server
import json
import threading

from conftest import LocalHTTPFake


class FakeGemini(LocalHTTPFake):
    def __init__(self, texts=("{}",)):
        self.texts = list(texts)
        self.requests = []
        self._lock = threading.Lock()
        self.gate = threading.Event()
        self.gate.set()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                body = json.loads(raw)
                with fake._lock:
                    n = len(fake.requests)
                    text = fake.texts[min(n, len(fake.texts) - 1)]
                    fake.requests.append({
                        "path": self.path, "key": self.headers.get("x-goog-api-key"),
                        "prompt": body["contents"][0]["parts"][0]["text"]})
                fake.gate.wait(20)
                answer = json.dumps({"candidates": [{"content": {
                    "role": "model", "parts": [{"text": text}]}, "finishReason": "STOP"}]})
                data = answer.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._serve(Handler)

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def script(self, *texts):
        with self._lock:
            self.texts = list(texts)

    def prompts(self):
        return [r["prompt"] for r in self.received()]
