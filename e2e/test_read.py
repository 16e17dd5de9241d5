"""Reading secrets through Terraform: folders, sensitivity, outputs, scale."""

import base64
import itertools
import json
import re
import unittest

from harness import PROVIDER_FROM_VARIABLES, REQUIRED_PROVIDERS, E2ETestCase, distinctive

ROOT = {"APP_NAME": distinctive("app"), "API_KEY": distinctive("api-key"), "EMPTY": ""}
DATABASE = {"DB_USER": distinctive("db-user"), "DB_PASSWORD": distinctive("db-pass")}
ODD = {"K": distinctive("odd")}
SCALE = {f"/f{i:02d}": {"N": distinctive(f"n{i:02d}")} for i in range(50)}
# Over 4 MiB in one answer: more than gRPC's default message size.
BIG = {f"PART_{i}": f"big{i}" + distinctive("") + "x" * (1 << 20) for i in range(5)}

PROVIDER = REQUIRED_PROVIDERS + PROVIDER_FROM_VARIABLES


def show_json_data(result):
    """{address: values-object} of the data sources in `terraform show -json`."""
    state = json.loads(result.stdout)
    resources = state["values"]["root_module"].get("resources", [])
    return {r["address"]: r["values"] for r in resources if r["mode"] == "data"}


class ReadTest(E2ETestCase):
    DATA = {
        "demo": {"dev": {"/": ROOT, "/database": DATABASE, "/nothing": {}}},
        "odd name & co": {"pré prod": {"/a b+c": ODD}},
        "scale": {"dev": SCALE},
        "big": {"dev": {"/": BIG}},
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.add_fault(project="no-secrets-member", status=200, body='{"other": 1}')
        cls.server.add_fault(project="null-secrets", status=200, body='{"secrets": null}')
        cls.server.add_fault(project="moved", status=307,
                             headers={"Location": "/api/resolve?env=dev&folder=%2Fdatabase&project=demo"})
        cls.server.add_fault(project="scale", delay=0.2)
        raw = b'{"secrets": {"K\xff": "v\xfe", "S": "\\ud800x", "E": "caf\\u00e9 \\ud83d\\ude00", "N": null}}'
        cls.server.add_fault(project="raw-bytes", status=200, body_base64=base64.b64encode(raw).decode())

    def setUp(self):
        self.server.clear_requests()
        self.vars = {"TF_VAR_endpoint": self.server.url, "TF_VAR_token": self.token}

    def test_root_and_database_folders(self):
        ws = self.workspace(PROVIDER + """
            data "zelk_secrets" "root" {
              project     = "demo"
              environment = "dev"
            }

            data "zelk_secrets" "database" {
              project     = "demo"
              environment = "dev"
              folder      = "/database"
            }

            output "root" {
              value     = data.zelk_secrets.root.values
              sensitive = true
            }

            output "database" {
              value     = data.zelk_secrets.database.values
              sensitive = true
            }
            """)
        plan = self.tf(ws, "plan", "-no-color", env=self.vars)
        self.assertIn("Changes to Outputs:", plan.stdout)
        for name in ("root", "database"):
            self.assertRegex(plan.stdout, rf"\+ {name}\s+= \(sensitive value\)")

        self.tf(ws, "apply", "-auto-approve", "-no-color", env=self.vars)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs, {
            "root": {"sensitive": True, "type": ["map", "string"], "value": ROOT},
            "database": {"sensitive": True, "type": ["map", "string"], "value": DATABASE},
        })

        shown = self.tf(ws, "show", "-no-color")
        self.assertEqual(len(re.findall(r"\bvalues\s+= \(sensitive value\)", shown.stdout)), 2, shown.stdout)

        # plan and apply each read both folders afresh
        requests = self.server.requests(project="demo")
        self.assertEqual(sorted(r["query"] for r in requests),
                         ["env=dev&folder=%2Fdatabase&project=demo"] * 2 + ["env=dev&project=demo"] * 2)
        self.assertEqual({(r["method"], r["path"], r["authorization"], r["status"]) for r in requests},
                         {("GET", "/api/resolve", "match", 200)})

    def test_saved_plan(self):
        ws = self.workspace(PROVIDER + """
            data "zelk_secrets" "database" {
              project     = "demo"
              environment = "dev"
              folder      = "/database"
            }

            output "database" {
              value     = data.zelk_secrets.database.values
              sensitive = true
            }
            """)
        self.tf(ws, "plan", "-no-color", "-out=saved.tfplan", env=self.vars)
        self.tf(ws, "apply", "-no-color", "saved.tfplan", env=self.vars)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["database"]["value"], DATABASE)
        self.assertEqual(len(self.server.requests(project="demo")), 1, "the saved plan already holds the read")

    def test_large_secrets(self):
        ws = self.workspace(PROVIDER + """
            data "zelk_secrets" "big" {
              project     = "big"
              environment = "dev"
            }

            output "sizes" {
              value = nonsensitive({ for k, v in data.zelk_secrets.big.values : k => length(v) })
            }

            output "prefixes" {
              value = nonsensitive({ for k, v in data.zelk_secrets.big.values : k => substr(v, 0, 4) })
            }
            """)
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=self.vars)
        outputs = json.loads(self.tf(ws, "output", "-json").stdout)
        self.assertEqual(outputs["sizes"]["value"], {k: len(v) for k, v in BIG.items()})
        self.assertEqual(outputs["prefixes"]["value"], {k: v[:4] for k, v in BIG.items()})

    def test_edge_values_round_trip(self):
        ws = self.workspace(PROVIDER + """
            data "zelk_secrets" "root_empty_folder" {
              project     = "demo"
              environment = "dev"
              folder      = ""
            }

            data "zelk_secrets" "root_null_folder" {
              project     = "demo"
              environment = "dev"
              folder      = null
            }

            data "zelk_secrets" "empty" {
              project     = "demo"
              environment = "dev"
              folder      = "/nothing"
            }

            data "zelk_secrets" "no_member" {
              project     = "no-secrets-member"
              environment = "dev"
            }

            data "zelk_secrets" "null_member" {
              project     = "null-secrets"
              environment = "dev"
            }

            data "zelk_secrets" "odd" {
              project     = "odd name & co"
              environment = "pré prod"
              folder      = "/a b+c"
            }

            data "zelk_secrets" "moved" {
              project     = "moved"
              environment = "dev"
            }

            data "zelk_secrets" "raw_bytes" {
              project     = "raw-bytes"
              environment = "dev"
            }

            output "empty_is_null" {
              value = nonsensitive(data.zelk_secrets.empty.values == null)
            }

            output "no_member_is_null" {
              value = nonsensitive(data.zelk_secrets.no_member.values == null)
            }
            """)
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=self.vars)
        data = show_json_data(self.tf(ws, "show", "-json", reveals_secrets=True))

        def state(folder, values, project="demo", environment="dev"):
            return {"project": project, "environment": environment, "folder": folder, "values": values}

        self.assertEqual(data, {
            # inputs come back unchanged: "" stays "", null stays null
            "data.zelk_secrets.root_empty_folder": state("", ROOT),
            "data.zelk_secrets.root_null_folder": state(None, ROOT),
            # {"secrets": {}} is an empty map; no member or null is no map
            "data.zelk_secrets.empty": state("/nothing", {}),
            "data.zelk_secrets.no_member": state(None, None, project="no-secrets-member"),
            "data.zelk_secrets.null_member": state(None, None, project="null-secrets"),
            "data.zelk_secrets.odd": state("/a b+c", ODD, project="odd name & co",
                                           environment="pré prod"),
            # a redirect is followed, with the token, to the database folder
            "data.zelk_secrets.moved": state(None, DATABASE, project="moved"),
            # bytes that are not UTF-8 and lone surrogates arrive as U+FFFD; null is ""
            "data.zelk_secrets.raw_bytes": state(None, {"K\ufffd": "v\ufffd", "S": "\ufffdx",
                                                        "E": "caf\u00e9 \U0001F600", "N": ""},
                                                 project="raw-bytes"),
        })
        outputs = json.loads(self.tf(ws, "output", "-json").stdout)
        self.assertEqual(outputs["empty_is_null"]["value"], False)
        self.assertEqual(outputs["no_member_is_null"]["value"], True)

        redirected = self.server.requests(folder="/database")
        self.assertEqual([(r["authorization"], r["status"]) for r in redirected], [("match", 200)])
        queries = {r["query"] for r in self.server.requests()}
        self.assertIn("env=dev&project=demo", queries)  # an empty folder is not sent
        self.assertNotIn("env=dev&folder=&project=demo", queries)
        self.assertIn("env=pr%C3%A9+prod&folder=%2Fa+b%2Bc&project=odd+name+%26+co", queries)

    def test_keys_usable_in_for_each(self):
        ws = self.workspace(PROVIDER + """
            data "zelk_secrets" "database" {
              project     = "demo"
              environment = "dev"
              folder      = "/database"
            }

            resource "terraform_data" "per_key" {
              for_each = toset(nonsensitive(keys(data.zelk_secrets.database.values)))
              input    = each.key
            }
            """)
        plan = self.tf(ws, "plan", "-no-color", env=self.vars)
        for key in DATABASE:
            self.assertIn(f'terraform_data.per_key["{key}"] will be created', plan.stdout)
        self.assertIn("Plan: 2 to add, 0 to change, 0 to destroy.", plan.stdout)

    def test_values_are_sensitive_to_terraform(self):
        ws = self.workspace(PROVIDER + """
            data "zelk_secrets" "root" {
              project     = "demo"
              environment = "dev"
            }

            output "leak" {
              value = data.zelk_secrets.root.values
            }
            """)
        result = self.tf(ws, "plan", "-no-color", rc=1, env=self.vars)
        self.assert_errors(result, ("Output refers to sensitive values", None))

    def test_fifty_data_sources_in_one_plan(self):
        ws = self.workspace(PROVIDER + """
            data "zelk_secrets" "many" {
              count       = 50
              project     = "scale"
              environment = "dev"
              folder      = format("/f%02d", count.index)
            }

            output "all" {
              value     = [for d in data.zelk_secrets.many : d.values]
              sensitive = true
            }
            """)
        self.tf(ws, "apply", "-auto-approve", "-no-color", env=self.vars)
        outputs = json.loads(self.tf(ws, "output", "-json", reveals_secrets=True).stdout)
        self.assertEqual(outputs["all"]["value"], [SCALE[f"/f{i:02d}"] for i in range(50)])
        requests = self.server.requests(project="scale")
        self.assertEqual(sorted(r["params"]["folder"] for r in requests), sorted(SCALE),
                         "one request per data source")
        # each answer is held back a little, so reads served concurrently overlap
        events = sorted([(r["time"], 1) for r in requests] + [(r["done"], -1) for r in requests])
        in_flight = max(itertools.accumulate(step for _, step in events))
        self.assertGreater(in_flight, 1, "the provider served the reads one at a time")


if __name__ == "__main__":
    unittest.main()
