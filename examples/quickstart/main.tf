# Quickstart: read secrets from a zelk server with Terraform.
#
# The provider needs the server's base URL and a service token. Pass them as
# variables (TF_VAR_zelk_endpoint / TF_VAR_zelk_token, or a *.tfvars file),
# or leave the variables unset and export ZELK_ENDPOINT / ZELK_TOKEN instead.
#
#   export TF_VAR_zelk_endpoint=http://127.0.0.1:8200
#   export TF_VAR_zelk_token=...
#   terraform apply
#   terraform output -json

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
  ephemeral   = true # kept out of saved plans and the state (Terraform 1.10+)
}

variable "project" {
  description = "zelk project slug."
  type        = string
  default     = "demo"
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

# Secrets in the project's root folder ("/"): leave `folder` out.
data "zelk_secrets" "app" {
  project     = var.project
  environment = var.environment
}

# Secrets in one folder of the same project and environment.
data "zelk_secrets" "database" {
  project     = var.project
  environment = var.environment
  folder      = "/database"
}

# `values` is a sensitive map of strings, so any output that exposes it must
# be marked sensitive too. Read them with `terraform output -json`.
output "app_secrets" {
  value     = data.zelk_secrets.app.values
  sensitive = true
}

output "database_secrets" {
  value     = data.zelk_secrets.database.values
  sensitive = true
}

# Key names are not secret by themselves; nonsensitive() makes them usable in
# plan output and in for_each.
output "database_secret_names" {
  value = sort(nonsensitive(keys(data.zelk_secrets.database.values)))
}
