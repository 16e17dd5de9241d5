"""Every failure as the user sees it: exit code 1 and the exact diagnostic."""

import base64
import unittest

from harness import REQUIRED_PROVIDERS, E2ETestCase, distinctive, free_port, normalize, provider_block


def read(project="demo", extra=""):
    return f"""
data "zelk_secrets" "this" {{
  project     = "{project}"
  environment = "dev"
{extra}}}
"""


REQUIRED_DETAIL = ("Must set a configuration value for the {0} attribute as the provider has marked it "
                   "as required.\n\nRefer to the provider documentation or contact the provider developers "
                   "for additional information about configurable attributes that are required.")
READ_ONLY_DETAIL = ("Cannot set value for this attribute as the provider has marked it as read-only. "
                    "Remove the configuration line setting the value.\n\nRefer to the provider documentation "
                    "or contact the provider developers for additional information about configurable and "
                    "read-only attributes that are supported.")


class FailuresTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": {"KEY": distinctive("value")}}}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for project, status, body in [
            ("boom", 500, "boom"),
            ("created", 201, '{"secrets": {}}'),
            ("no-content", 204, ""),
            ("not-json", 200, "this is not json"),
            ("number", 200, '{"secrets": {"PORT": 5432}}'),
            ("trailing", 200, '{"secrets": {}} {}'),
            ("empty-body", 200, ""),
        ]:
            cls.server.add_fault(project=project, status=status, body=body)
        cls.server.add_fault(project="not-utf8", status=500,
                             body_base64=base64.b64encode(b"bad \xff byte").decode())

    def setUp(self):
        self.server.clear_requests()

    def test_missing_endpoint_and_token(self):
        endpoint_detail = "Set provider `endpoint` or the ZELK_ENDPOINT environment variable."
        token_detail = "Set provider `token` or the ZELK_TOKEN environment variable."
        cases = [
            ("neither", 'provider "zelk" {}\n', {},
             [("Missing endpoint", endpoint_detail), ("Missing token", token_detail)]),
            ("empty strings", 'provider "zelk" {\n  endpoint = ""\n  token = ""\n}\n',
             {"ZELK_ENDPOINT": "", "ZELK_TOKEN": ""},
             [("Missing endpoint", endpoint_detail), ("Missing token", token_detail)]),
            ("token only", 'provider "zelk" {}\n', {"ZELK_TOKEN": self.token},
             [("Missing endpoint", endpoint_detail)]),
            ("endpoint only", f'provider "zelk" {{\n  endpoint = "{self.server.url}"\n}}\n', {},
             [("Missing token", token_detail)]),
        ]
        for name, block, env, errors in cases:
            with self.subTest(name):
                ws = self.workspace(REQUIRED_PROVIDERS + block + read())
                result = self.tf(ws, "plan", "-no-color", rc=1, env=env)
                self.assert_errors(result, *errors)
        self.assertEqual(self.server.requests(project="demo"), [])

    def test_read_failures(self):
        url, token = self.server.url, self.token
        dead_port = free_port()
        get = 'Get "{}/api/resolve?env=dev&project=demo": '
        cases = [
            # name, endpoint, token, project, summary, detail (the whole normalized detail)
            ("nothing listening", f"http://127.0.0.1:{dead_port}", token, "demo", "zelk request failed",
             get.format(f"http://127.0.0.1:{dead_port}")
             + f"dial tcp 127.0.0.1:{dead_port}: connect: connection refused"),
            ("host and port without scheme", f"localhost:{self.server.port}", token, "demo",
             "zelk request failed",
             get.format(f"localhost:{self.server.port}") + 'unsupported protocol scheme "localhost"'),
            ("bare host name", "zelk.invalid", token, "demo", "zelk request failed",
             get.format("zelk.invalid") + 'unsupported protocol scheme ""'),
            ("status 500", url, token, "boom", "zelk returned an error", "HTTP 500: boom"),
            ("wrong token", url, distinctive("tok-wrong"), "demo", "zelk returned an error",
             "HTTP 401: unauthorized"),
            ("body not UTF-8", url, token, "not-utf8", "zelk returned an error", "HTTP 500: bad \ufffd byte"),
            ("unknown project", url, token, "nope", "zelk returned an error", "HTTP 404: project not found"),
            ("status 201", url, token, "created", "zelk returned an error", 'HTTP 201: {"secrets": {}}'),
            ("status 204", url, token, "no-content", "zelk returned an error", "HTTP 204:"),
            ("body not JSON", url, token, "not-json", "invalid response",
             "invalid character 'h' in literal true (expecting 'r')"),
            ("secret not a string", url, token, "number", "invalid response",
             "json: cannot unmarshal number into a secrets value of type string"),
            ("data after the JSON value", url, token, "trailing", "invalid response",
             "invalid character '{' after top-level value"),
            ("empty body", url, token, "empty-body", "invalid response", "unexpected end of JSON input"),
        ]
        for name, endpoint, tok, project, summary, detail in cases:
            with self.subTest(name):
                ws = self.workspace(REQUIRED_PROVIDERS + provider_block(endpoint, tok) + read(project))
                result = self.tf(ws, "plan", "-no-color", rc=1)
                diag, = self.assert_errors(result, (summary, None))
                self.assertIn("with data.zelk_secrets.this,", diag.body)
                detail_text = diag.body.split('data "zelk_secrets" "this" {', 1)[-1].strip()
                self.assertEqual(detail_text, normalize(detail), result.describe())
                if tok != token:
                    self.assertNotIn(tok, result.stdout + result.stderr + result.log)

    def test_token_with_a_control_character(self):
        ws = self.workspace(REQUIRED_PROVIDERS + read())
        env = {"ZELK_ENDPOINT": self.server.url, "ZELK_TOKEN": self.token + "\n"}
        result = self.tf(ws, "plan", "-no-color", rc=1, env=env)
        self.assert_errors(result, ("zelk request failed", f'Get "{self.server.url}/api/resolve?env=dev&project=demo": '
                                    'net/http: invalid header field value for "Authorization"'))
        self.assertEqual(self.server.requests(), [], "the request must fail before it is sent")

    def test_configuration_rejected_before_any_read(self):
        good = provider_block(self.server.url, self.token)
        cases = [
            ("project = null", read(extra="  folder = null\n").replace('"demo"', "null"),
             [("Missing Configuration for Required Attribute", REQUIRED_DETAIL.format("project"))]),
            ("environment = null", read().replace('"dev"', "null"),
             [("Missing Configuration for Required Attribute", REQUIRED_DETAIL.format("environment"))]),
            ("values set", read(extra='  values = { A = "b" }\n'),
             [("Invalid Configuration for Read-Only Attribute", READ_ONLY_DETAIL)]),
            ("project absent", read().replace('  project     = "demo"\n', ""),
             [("Missing required argument", 'The argument "project" is required, but no definition was found.')]),
            ("unknown argument", read(extra='  id = "x"\n'),
             [("Unsupported argument", 'An argument named "id" is not expected here.')]),
        ]
        for name, config, errors in cases:
            for command in (("validate", "-no-color"), ("plan", "-no-color")):
                with self.subTest(name, command=command[0]):
                    ws = self.workspace(REQUIRED_PROVIDERS + good + config)
                    result = self.tf(ws, *command, rc=1)
                    diags = self.assert_errors(result, *errors)
                    self.assertIn('in data "zelk_secrets" "this"', diags[0].body)
        self.assertEqual(self.server.requests(), [])


if __name__ == "__main__":
    unittest.main()
