"""What a read sends, and what each form of endpoint ends in, as the docs say."""

import os
import re
import unittest

from harness import REPO, REQUIRED_PROVIDERS, E2ETestCase, distinctive, normalize, provider_block, read_file

ROOT = {"ROOT_KEY": distinctive("root-secret")}


def read(folder=None):
    folder_line = f"  folder      = {folder}\n" if folder is not None else ""
    return ('data "zelk_secrets" "this" {\n  project     = "demo"\n  environment = "dev"\n'
            + folder_line + "}\n")


def documented_endpoint_forms():
    """(endpoint, summary, detail) rows of the endpoint table in the data source's docs."""
    text = read_file(os.path.join(REPO, "docs", "data-sources", "secrets.md"))
    rows = re.findall(r"^\| `([^`]+)` \| `([^`]+)` \| `(.+)` \|$", text, re.M)
    return [row for row in rows if row[1] in ("request build failed", "zelk request failed")]


class RequestTest(E2ETestCase):
    DATA = {"demo": {"dev": {"/": ROOT}}}

    def setUp(self):
        self.server.clear_requests()

    def plan(self, endpoint, body, rc=0):
        ws = self.workspace(REQUIRED_PROVIDERS + provider_block(endpoint, self.token) + body)
        return self.tf(ws, "plan", "-no-color", rc=rc)

    def test_user_agent_names_the_provider_and_its_version(self):
        self.plan(self.server.url, read())
        version = os.environ.get("ZELK_PROVIDER_VERSION") or "dev"
        request, = self.server.requests(project="demo")
        self.assertEqual(request["headers"].get("User-Agent"), f"terraform-provider-zelk/{version}")

    def test_folder_in_the_query(self):
        # Unset, null and "" all mean the root folder and send no folder;
        # anything else goes out as written.
        cases = [(None, "env=dev&project=demo"), ("null", "env=dev&project=demo"),
                 ('""', "env=dev&project=demo"), ('"/"', "env=dev&folder=%2F&project=demo")]
        for folder, query in cases:
            with self.subTest(folder=folder):
                self.server.clear_requests()
                self.plan(self.server.url, read(folder))
                self.assertEqual([r["query"] for r in self.server.requests()], [query])

    def test_endpoint_forms_end_as_documented(self):
        forms = documented_endpoint_forms()
        self.assertEqual(len(forms), 3, "the docs' table of endpoints without a scheme")
        for endpoint, summary, detail in forms:
            with self.subTest(endpoint=endpoint):
                result = self.plan(endpoint, read(), rc=1)
                diag, = self.assert_errors(result, (summary, None))
                self.assertTrue(diag.body.endswith(normalize(detail)), result.describe())

    def test_trailing_slash_in_the_endpoint(self):
        # "<endpoint>/" sends "//api/resolve", which a strict server (here the
        # dev server) does not serve.
        result = self.plan(self.server.url + "/", read(), rc=1)
        self.assert_errors(result, ("zelk returned an error", "HTTP 404: not found"))
        self.assertEqual(self.server.requests(), [])


if __name__ == "__main__":
    unittest.main()
