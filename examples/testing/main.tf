# A configuration that builds a database URL from zelk secrets, with tests:
#
#   terraform test -filter=tests/mock.tftest.hcl     # no server: a mocked provider
#   export TF_VAR_zelk_endpoint=http://127.0.0.1:8200 TF_VAR_zelk_token=...
#   terraform test -filter=tests/server.tftest.hcl   # against a zelk server

terraform {
  required_providers {
    zelk = {
      source  = "zelklab/zelk"
      version = "~> 0.3.0"
    }
  }
}

variable "zelk_endpoint" {
  description = "Base URL of the zelk server. Null falls back to ZELK_ENDPOINT."
  type        = string
  default     = null
}

variable "zelk_token" {
  description = "zelk service token. Null falls back to ZELK_TOKEN."
  type        = string
  default     = null
  ephemeral   = true # kept out of plan files and state (Terraform 1.10+)
}

variable "environment" {
  description = "zelk environment slug."
  type        = string
  default     = "dev"
}

provider "zelk" {
  endpoint = var.zelk_endpoint
  token    = var.zelk_token
}

data "zelk_secrets" "database" {
  project     = "demo"
  environment = var.environment
  folder      = "/database"
}

locals {
  db = data.zelk_secrets.database.values
}

output "database_url" {
  value     = "postgres://${local.db["DB_USER"]}:${local.db["DB_PASSWORD"]}@${local.db["DB_HOST"]}:${local.db["DB_PORT"]}/app"
  sensitive = true
}

output "database_secret_names" {
  value = sort(nonsensitive(keys(local.db)))
}
