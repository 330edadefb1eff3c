"""A stand-in session server for the session tests: it speaks the request and
reply lines and misbehaves on demand (geo texts name the misdeed)."""

import json
import sys
import time



def main():
    ignore_quit = False
    fail_clear = False
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        if op == "quit":
            if ignore_quit:
                continue
            break
        if op == "geo":
            text = req["text"]
            if text == "hang":
                time.sleep(600)
            if text == "die":
                sys.exit(3)
            if text == "garbage":
                print("this is not json", flush=True)
                continue
            if text == "ignore quit":
                ignore_quit = True
            if text == "fail clear":
                fail_clear = True
            if text == "error log":
                reply = {"ok": True, "log": ["Info: fine", "Error   : first", "Error   : the second"]}
            elif text == "refuse":
                reply = {"ok": False, "error": "Error : Error: refused"}
            elif text == "refuse silently":
                reply = {"ok": False}
            else:
                reply = {"ok": True, "log": ["Info: " + text, "Info: " + line.strip()]}
        elif op == "call":
            results = []
            reply = {"ok": True, "results": results}
            for name, args in req["calls"]:
                if name == "fail":
                    if req["stop"]:
                        reply = {"ok": False, "error": "Error: it failed"}
                        break
                    results.append({"error": "it failed"})
                elif name == "nan":
                    results.append(float("nan"))
                else:
                    results.append([name, args])
        elif op == "clear":
            reply = {"ok": False, "error": "Error: no new model"} if fail_clear else {"ok": True}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
