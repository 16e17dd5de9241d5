terraform {
  required_providers {
    zelk = {
      source  = "zelklab/zelk"
      version = "~> 0.3.0"
    }
  }
}

# Both arguments are optional: each falls back to its environment variable,
# ZELK_ENDPOINT and ZELK_TOKEN.
provider "zelk" {
  endpoint = "https://zelk.example.com"
  token    = var.zelk_token
}

# Ephemeral (Terraform 1.10+): the token is kept out of saved plans and the state.
variable "zelk_token" {
  type      = string
  ephemeral = true
}
